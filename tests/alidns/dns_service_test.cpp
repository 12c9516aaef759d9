#include "alidns/dns_service.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "alidns/kiv_site_debug.hpp"
#include "support/doh_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using testworld::kAddressRecord;
using testworld::kDomainRecord;
using testworld::NameBehavior;

// A pass looks up both names and either endpoint can answer, so a fault meant to stop it has to be
// set for both names on both servers.
void setBootstrapBehavior(testworld::World& world, NameBehavior behavior) {
  for (auto name : {kDomainRecord, kAddressRecord}) {
    world.doh1().setBehavior(name, behavior);
    world.doh2().setBehavior(name, behavior);
  }
}

class Bootstrap : public test::DohFixture {
 protected:
  Bootstrap() {
    // Frozen before the service exists, so no limit or watchdog can run out unless a test moves
    // the time.
    Clock::freeze();
    auto loaded = loadSettingsFrom(world.settingsFile());
    // Kept as a member so that a test can change a setting before calling `start`, which hands the
    // settings to the service.
    settings = loaded.settings;
  }

  void start() {
    service = std::make_shared<DnsService>(context.get_executor(), settings, preferences);
    // Attached before setup, so `statuses` holds every change from there on.
    service->dnsBootstrap.listen([this](DnsBootstrapStatus s) { statuses.push_back(s); });
    runSync(context, service->setupAliDnsClient());
  }

  void stopDoh() { setBootstrapBehavior(world, NameBehavior{.silent = true}); }

  // Runs a pass in the background and gives a flag that says when it ended.
  std::shared_ptr<bool> startPass(boost::asio::awaitable<void> pass) {
    // The flag is shared with the completion handler, so it stays valid even if the pass ends
    // after the caller has let go of it. It is set when the pass throws as well, so it says
    // "ended", not "succeeded".
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(context, std::move(pass), [done](std::exception_ptr) { *done = true; });
    return done;
  }

  void waitForSilentDoh() {
    // Two address queries mean that both endpoints have been asked. Moving the clock earlier could
    // let the time pass before the requests started to count it.
    test::runUntil(context, [&] { return queriesFor(kAddressRecord) >= 2; });
    test::runFor(context, 20ms);
  }

  test::LogCapture log;
  Settings settings;
  std::shared_ptr<DnsService> service;
  std::vector<DnsBootstrapStatus> statuses;
};

using Status = DnsBootstrapStatus;

TEST_F(Bootstrap, FirstRunGoesFromLoadingToReadyAndAsksAgainSilently) {
  start();
  runSync(context, service->runAliDnsBootstrap());
  EXPECT_EQ(service->dnsBootstrap.value(), Status::ready);
  EXPECT_EQ(service->targetUrl(), "https://www.kivsite.test");
  EXPECT_EQ(service->targetHost(), "www.kivsite.test");
  EXPECT_TRUE(log.has("[alidns] ready https://www.kivsite.test @ " + world.siteAddress()));
  // The first pass sends two address queries, one per endpoint, and the silent second pass two
  // more. That pass runs on after the bootstrap returns, so the test has to wait for it.
  test::runUntil(context, [&] { return queriesFor(kAddressRecord) == 4; });
  test::runUntil(context, [&] { return log.count("[alidns] ready https://") == 2; });
  EXPECT_EQ(statuses, (std::vector<Status>{Status::ready}));  // loading was the starting value
  // Reaching ready also plans the next refresh, so the address is renewed without another
  // bootstrap call.
  EXPECT_TRUE(service->kivAccess.get()->refreshScheduled());
  EXPECT_EQ(service->kivAccess.get()->refreshInterval, 120s);
}

struct FailingService {
  const char* label;
  std::function<void(testworld::World&)> breakIt;
  std::chrono::seconds requestsTake;  // how far the clock must move for the queries to end
  const char* loggedCause;            // the endpoints' line that reaches the log, if any
};

class BootstrapFailure : public Bootstrap, public ::testing::WithParamInterface<FailingService> {};

// The clock stands still but for the queries' own time: only their failure can
// end the pass, well before the 15-second limit.
TEST_P(BootstrapFailure, FirstRunEndsOnTheFixedSiteWithTheQueriesError) {
  // The fault is set before `start`, so the very first query already meets it.
  GetParam().breakIt(world);
  start();
  auto done = startPass(service->runAliDnsBootstrap());
  // At 0 s the queries fail by themselves while the clock stands still. Otherwise they hang until
  // the clock is moved by that much.
  if (GetParam().requestsTake > 0s) {
    waitForSilentDoh();
    Clock::advance(GetParam().requestsTake);
  }
  test::runUntil(context, [&] { return *done; });
  EXPECT_TRUE(service->fixedSiteMode);
  EXPECT_EQ(service->targetUrl(), "https://localhost");
  const std::string error = "DoH CNAME 解析失败: " + std::string(kDomainRecord);
  // The Chinese words mean "resolution failed". The closing "\n" pins the end of the line, so
  // nothing may follow the error.
  EXPECT_TRUE(log.has("[alidns] bootstrap failed, fallback fixed site: " + error + "\n"));
  EXPECT_TRUE(
      log.has("[kiv] fallback fixed site: bootstrap failed: " + error + " -> https://localhost/"));
  EXPECT_TRUE(log.has("[kiv-debug] ready https://localhost (system-dns, no DoH bind)"));
  if (*GetParam().loggedCause) {
    EXPECT_TRUE(log.has(GetParam().loggedCause));
  }
  // The log uses "timeout" for the pass's own limit. Its absence shows that the failed queries
  // ended the pass; the "timed out" line of a single request does not match it.
  EXPECT_FALSE(log.has("timeout"));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::ready}));
}

// Three cases fail with the clock standing still: an HTTP 403, a closed port and an empty zone.
// Only Silent needs time to pass, the client's own request limit of six seconds, which is well
// short of fifteen.
INSTANTIATE_TEST_SUITE_P(
    Cases, BootstrapFailure,
    ::testing::Values(FailingService{"Forbidden",
                                     [](auto& world) {
                                       setBootstrapBehavior(world, NameBehavior{.failStatus = 403});
                                     },
                                     0s, "-> HTTP 403"},
                      FailingService{"Refused",
                                     [](auto& world) {
                                       world.doh1().stop();
                                       world.doh2().stop();
                                     },
                                     0s, "Connection refused"},
                      FailingService{"NoRecord", [](auto& world) { world.setZone({}); }, 0s, ""},
                      FailingService{"Silent",
                                     [](auto& world) {
                                       setBootstrapBehavior(world, NameBehavior{.silent = true});
                                     },
                                     AliDnsClient::kRequestTimeout, ""}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Bootstrap, AServiceSlowerThanTheLimitEndsOnTheFixedSiteAfterFifteenSeconds) {
  stopDoh();
  start();
  // Raised above the 15 s limit. With the usual six seconds the queries would fail first, and the
  // pass would end as a failure and not as a timeout.
  service->aliDns.get()->requestTimeout = 60s;
  auto done = startPass(service->runAliDnsBootstrap());
  waitForSilentDoh();
  Clock::advance(14s);
  test::runFor(context, 30ms);
  EXPECT_FALSE(*done);
  // 14 s + 1 s reaches the limit exactly, and the check before it shows that the pass did not give
  // up sooner.
  Clock::advance(1s);
  test::runUntil(context, [&] { return *done; });
  EXPECT_TRUE(service->fixedSiteMode);
  EXPECT_TRUE(
      log.has("[alidns] bootstrap timeout, fallback fixed site: no DoH answer within 15 s"));
  EXPECT_TRUE(log.has("[kiv] fallback fixed site: bootstrap timeout -> https://localhost/"));
  EXPECT_EQ(statuses, (std::vector<Status>{Status::ready}));
  EXPECT_TRUE(service->kivAccess.get()->isFixed);
}

TEST_F(Bootstrap, StoredSnapshotMakesTheStartReadyWithoutTheNetwork) {
  preferences.setString("kiv_access_endpoint_v1",
                        R"({"host":"www.kivsite.test","ip":"10.0.0.9","savedAtMs":1})");
  stopDoh();
  start();
  runSync(context, service->warmUpDnsBootstrapFromCache());
  EXPECT_EQ(service->dnsBootstrap.value(), Status::ready);
  EXPECT_TRUE(log.has("[alidns] ready from endpoint cache (warm-up) https://www.kivsite.test"));
  runSync(context, service->runAliDnsBootstrap());
  EXPECT_TRUE(log.has("[alidns] ready from endpoint cache https://www.kivsite.test"));
  EXPECT_TRUE(service->kivAccess.get()->refreshScheduled());
  waitForSilentDoh();
  Clock::advance(15s);
  test::runUntil(context, [&] { return client->inFlightCount() == 0; });
  test::runFor(context, 30ms);
  EXPECT_EQ(service->dnsBootstrap.value(), Status::ready);
  EXPECT_FALSE(log.has("fallback"));
  EXPECT_FALSE(log.has("uncaught"));
}

TEST_F(Bootstrap, StoredDohAnswersRecoverAFailedFirstPass) {
  start();
  // Asking the client directly stores both answers a pass needs, the site's name and its address,
  // without writing the snapshot a finished pass would leave.
  runSync(context, service->aliDns.get()->resolveCname());
  runSync(context, service->aliDns.get()->resolve(kAddressRecord));
  // Answers known but no snapshot: the pass applies them straight away.
  runSync(context, service->runAliDnsBootstrap());
  EXPECT_TRUE(log.has("[alidns] ready from DoH cache https://www.kivsite.test"));
}

TEST_F(Bootstrap, WatchdogFallsBackAfterTwentySecondsWithoutARealPageLoad) {
  start();
  service->startLoadFallbackWatchdog();
  Clock::advance(19s);
  test::runFor(context, 30ms);
  EXPECT_FALSE(service->fixedSiteMode);
  Clock::advance(1s);
  // The switch runs as a coroutine of its own once the time is up, so the test waits for its last
  // log line and does not check at once.
  test::runUntil(context, [&] { return log.has("[kiv-debug] ready https://localhost"); });
  EXPECT_TRUE(log.has("[kiv] fallback fixed site: load timeout 20s -> https://localhost/"));
}

TEST_F(Bootstrap, APageLoadDisarmsTheWatchdogForGood) {
  start();
  service->startLoadFallbackWatchdog();
  service->markShellPageLoaded();
  // Arming again after a page has loaded must have no effect. The 60 s below are three times the
  // limit, so a watchdog still running would show.
  service->startLoadFallbackWatchdog();
  Clock::advance(60s);
  test::runFor(context, 30ms);
  EXPECT_FALSE(service->fixedSiteMode);
}

// A slow site is not a dead one: once its document is in, its load may take its time.
TEST_F(Bootstrap, AnArrivedMainDocumentDisarmsTheWatchdogForGood) {
  start();
  service->startLoadFallbackWatchdog();
  Clock::advance(10s);
  service->markMainDocumentArrived();
  service->startLoadFallbackWatchdog();
  Clock::advance(60s);
  test::runFor(context, 30ms);
  EXPECT_FALSE(service->fixedSiteMode);
  EXPECT_FALSE(service->shellPageLoaded) << "the page itself has not loaded yet";
}

// The fixed site taken while no browser was there gives way to the site once one is.
TEST_F(Bootstrap, LookingForTheSiteAgainLeavesTheFixedSite) {
  start();
  runSync(context, service->activateFixedSiteFallback("test"));
  ASSERT_EQ(service->targetUrl(), "https://localhost");
  runSync(context, service->lookForTheSiteAgain());
  EXPECT_FALSE(service->fixedSiteMode);
  EXPECT_EQ(service->dnsBootstrap.value(), DnsBootstrapStatus::ready);
  EXPECT_EQ(service->targetUrl(), "https://www.kivsite.test");
  EXPECT_TRUE(
      log.has("[kiv] browser installed: looking for the site again instead of the fixed site"));
}

TEST_F(Bootstrap, FallbackHappensOnce) {
  start();
  runSync(context, service->activateFixedSiteFallback("first"));
  // The first reason stands: a later call returns without logging or switching again, so the
  // watchdog and a failed bootstrap can both ask for the fallback.
  runSync(context, service->activateFixedSiteFallback("second"));
  EXPECT_EQ(log.count("[kiv] fallback fixed site: "), 1);
  EXPECT_FALSE(log.has("second"));
}

TEST_F(Bootstrap, AFixedHostTheSystemCannotResolveStillBecomesReady) {
  // The top-level name "invalid" is reserved and never resolves, so the lookup fails on any
  // machine. Set before `start`, because the service gets its settings there.
  settings.fixedSiteUrl = "https://nowhere.invalid/";
  start();
  runSync(context, service->activateFixedSiteFallback("test"));
  EXPECT_TRUE(log.has("[kiv-debug] system lookup failed: "));
  EXPECT_TRUE(service->kivAccess.get()->isReady());
  // Ready does not imply an address: after a failed system lookup `ip` is empty, and readers must
  // allow for that.
  EXPECT_EQ(service->kivAccess.get()->ip, "");
  EXPECT_EQ(service->dnsBootstrap.value(), Status::ready);
}

TEST_F(Bootstrap, SetupRunsOnceAndEachObjectIsSetOnce) {
  start();
  auto dns = service->aliDns.get();
  runSync(context, service->setupAliDnsClient());
  EXPECT_EQ(service->aliDns.get(), dns);
  try {
    // Setup has already filled this slot, so a second set throws, even with null. The exception is
    // caught by hand because its text, which names the slot, is checked too.
    service->kivAccess.set(nullptr);
    FAIL() << "set twice";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "kivAccess is already set");
  }
}

TEST_F(Bootstrap, LaunchUrlCarriesRefIosAndOtherPagesKeepTheirUrl) {
  start();
  runSync(context, service->runAliDnsBootstrap());
  const std::pair<const char*, const char*> launch[] = {
      {"https://www.kivsite.test", "https://www.kivsite.test?ref=ios"},
      {" https://www.kivsite.test/?ref=ios ", "https://www.kivsite.test/?ref=ios"},
      {"https://www.kivsite.test/live?a=1&ref=android&b=2#top",
       "https://www.kivsite.test/live?a=1&ref=ios&b=2#top"},
      {"", ""},
  };
  for (auto [in, out] : launch) EXPECT_EQ(service->siteLaunchUrl(std::string(in)), out) << in;
  EXPECT_EQ(service->siteLaunchUrl(), "https://www.kivsite.test?ref=ios");
  EXPECT_EQ(service->mainDocumentLoadUrl(), "https://www.kivsite.test?ref=ios");
  EXPECT_EQ(service->mainDocumentLoadUrl("https://www.kivsite.test/"),
            "https://www.kivsite.test/?ref=ios");
  EXPECT_EQ(service->mainDocumentLoadUrl("https://www.kivsite.test/match/7"),
            "https://www.kivsite.test/match/7");
}

TEST(DohLogFilter, KeepsFailuresAndNon200Answers) {
  EXPECT_TRUE(DnsService::dohLoggerAccepts("[ali-dns] persist failed: x"));
  EXPECT_TRUE(DnsService::dohLoggerAccepts("[ali-dns] https://e/resolve -> HTTP 403"));
  // A reply that arrived but held no address is routine here, like a good fetch or a cache
  // restore, and is dropped. An HTTP error code is kept.
  EXPECT_FALSE(DnsService::dohLoggerAccepts("[ali-dns] https://e/resolve -> 0 no A answer for a"));
  EXPECT_FALSE(DnsService::dohLoggerAccepts("[ali-dns] fetch ok a type=A -> 1.2.3.4"));
  EXPECT_FALSE(DnsService::dohLoggerAccepts("[ali-dns] restored 2 records from cache store"));
}

TEST(FixedSiteOrigin, IsTheConfiguredServerWithoutPathOrQuery) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://localhost/", "https://localhost"},
      {"https://fixed.example:9443/start?from=app", "https://fixed.example:9443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"not a url at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(kivFixedSiteOrigin(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace kiv
