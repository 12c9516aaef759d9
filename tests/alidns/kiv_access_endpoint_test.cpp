#include "alidns/kiv_access_endpoint.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/doh_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using testworld::kAddressRecord;
using testworld::kDomainRecord;
using testworld::kImHost;
using testworld::kPlayerHost;
using testworld::NameBehavior;

class AccessEndpoint : public test::DohFixture {
 protected:
  AccessEndpoint() {
    endpoint->onChanged = [this] { ++changes; };
  }

  // Gives "host=ip" strings in the map's own order, unsorted, so comparing the list also checks
  // the order of the bindings.
  static std::vector<std::string> boundHostsOf(const HostBindings& map) {
    std::vector<std::string> hosts;
    for (const auto& [host, ip] : map) hosts.push_back(host + "=" + ip);
    return hosts;
  }
  std::vector<std::string> boundHosts() const { return boundHostsOf(bindings); }

  // Both servers must fail for both names: a server left working could still answer the query and
  // hide the failure a test wants.
  void silenceDoh() {
    for (auto name : {kDomainRecord, kAddressRecord}) {
      world.doh1().setBehavior(name, NameBehavior{.failStatus = 500});
      world.doh2().setBehavior(name, NameBehavior{.failStatus = 500});
    }
  }

  test::LogCapture log;
  HostBindings bindings;
  std::shared_ptr<SharedPrefsKivAccessEndpointCacheStore> snapshots =
      std::make_shared<SharedPrefsKivAccessEndpointCacheStore>(preferences,
                                                               "kiv_access_endpoint_v1");
  std::shared_ptr<KivAccessEndpoint> endpoint = std::make_shared<KivAccessEndpoint>(
      context.get_executor(), bindings, snapshots,
      EndpointNames{kDomainRecord, kAddressRecord, {kPlayerHost, kImHost}});
  int changes = 0;
};

TEST_F(AccessEndpoint, RefreshIntervalIsTheSmallerTtlClampedToThirtyAndSixHundredSeconds) {
  const std::tuple<int, int, int> cases[] = {
      {5, 300, 30}, {900, 1200, 600}, {120, 90, 90}, {30, 30, 30}};
  for (auto [cname, a, expected] : cases) {
    endpoint->_apply("www.kivsite.test", "10.0.0.1", cname, a, false, false);
    EXPECT_EQ(endpoint->refreshInterval, std::chrono::seconds(expected)) << cname << "/" << a;
  }
}

TEST_F(AccessEndpoint, OnlyANewHostOrAddressCountsAsAChange) {
  endpoint->_apply("www.kivsite.test", "10.0.0.1", 60, 60);
  endpoint->_apply("www.kivsite.test", "10.0.0.1", 60, 60);
  EXPECT_EQ(changes, 1);
  // The repeated apply is logged again although it does not call onChanged. The newline in the
  // pattern keeps lines that end in "(cache)" out of the count.
  EXPECT_EQ(log.count("[kiv] host=www.kivsite.test ip=10.0.0.1\n"), 2);
  endpoint->_apply("www.kivsite.test", "10.0.0.2", 60, 60, true);
  EXPECT_EQ(changes, 2);
  EXPECT_TRUE(log.has("[kiv] host=www.kivsite.test ip=10.0.0.2 (cache)\n"));
  EXPECT_EQ(endpoint->targetUrl(), "https://www.kivsite.test");
}

TEST_F(AccessEndpoint, ANewHostReplacesTheOldBindingAndMovesTheCompanions) {
  endpoint->_apply("a.kivsite.test", "10.0.0.1", 60, 60);
  endpoint->_apply("b.kivsite.test", "10.0.0.2", 60, 60);
  // The companions keep their places from the first apply and take the new address, the old host
  // is gone, and the new host comes last.
  EXPECT_EQ(boundHosts(), (std::vector<std::string>{std::string(kPlayerHost) + "=10.0.0.2",
                                                    std::string(kImHost) + "=10.0.0.2",
                                                    "b.kivsite.test=10.0.0.2"}));
}

TEST_F(AccessEndpoint, AppliedEndpointIsSavedAndComesBackWithSixtySecondTtls) {
  endpoint->_apply("www.kivsite.test", "10.0.0.7", 300, 300);
  test::runUntil(context,
                 [&] { return preferences.getString("kiv_access_endpoint_v1").has_value(); });
  auto stored = parseJson(*preferences.getString("kiv_access_endpoint_v1"));
  EXPECT_EQ((*stored)["host"], "www.kivsite.test");
  EXPECT_TRUE((*stored)["savedAtMs"].is_number_integer());

  HostBindings fresh;
  auto next = std::make_shared<KivAccessEndpoint>(context.get_executor(), fresh, snapshots,
                                                  EndpointNames{kDomainRecord, kAddressRecord, {}});
  EXPECT_TRUE(runSync(context, next->applyFromEndpointCache()));
  EXPECT_EQ(next->ip, "10.0.0.7");
  EXPECT_EQ(next->refreshInterval, 60s);
  EXPECT_TRUE(log.has("[kiv] endpoint cache host=www.kivsite.test ip=10.0.0.7"));
}

TEST_F(AccessEndpoint, BlankOrMalformedSnapshotsCountAsAbsent) {
  const char* stored[] = {R"({"host":"  ","ip":"10.0.0.1","savedAtMs":1})",
                          R"({"host":"h","savedAtMs":1})",
                          R"({"host":5,"ip":"10.0.0.1"})",
                          R"({"host":"h","ip":"1.1.1.1","savedAtMs":"x"})",
                          "not json",
                          "[]"};
  for (const char* text : stored) {
    preferences.setString("kiv_access_endpoint_v1", text);
    EXPECT_FALSE(runSync(context, endpoint->applyFromEndpointCache())) << text;
  }
  preferences.setString("kiv_access_endpoint_v1", R"({"host":" h.test ","ip":" 10.0.0.1 "})");
  EXPECT_TRUE(runSync(context, endpoint->applyFromEndpointCache()));
  EXPECT_EQ(endpoint->host, "h.test");
}

TEST_F(AccessEndpoint, AStoredAddressThatIsNotIpv4IsDroppedAndLogged) {
  // The address ends up in Chromium's resolver rules, so it must be one address and nothing more.
  const std::pair<const char*, bool> cases[] = {{"1.2.3.4,MAP x y", false},
                                                {"www.kivsite.test", false},
                                                {"1.2.3.4 MAP", false},
                                                {"1.2.3", false},
                                                {"::1", false},
                                                {"010.0.0.1", false},
                                                {"10.0.0.9", true},
                                                {" 10.0.0.8 ", true}};
  for (const auto& [ip, restored] : cases) {
    preferences.setString(
        "kiv_access_endpoint_v1",
        toJsonText(Json{{"host", "www.kivsite.test"}, {"ip", ip}, {"savedAtMs", 1}}));
    // A fresh map and endpoint for each row, so that an address restored in one row cannot pass
    // for the result of another.
    HostBindings fresh;
    auto next = std::make_shared<KivAccessEndpoint>(
        context.get_executor(), fresh, snapshots,
        EndpointNames{kDomainRecord, kAddressRecord, {kPlayerHost}});
    EXPECT_EQ(runSync(context, next->applyFromEndpointCache()), restored) << ip;
    // The log quotes the trimmed address as JSON text, so the expected line is built the same way;
    // for an accepted address it must not appear.
    auto dropped = "[kiv] endpoint cache dropped: ip " + toJsonText(Json(trim(ip))) +
                   " is not an IPv4 address\n";
    EXPECT_EQ(log.count(dropped), restored ? 0 : 1) << ip;
    if (restored) {
      EXPECT_EQ(boundHostsOf(fresh),
                (std::vector<std::string>{"www.kivsite.test=" + trim(ip),
                                          std::string(kPlayerHost) + "=" + trim(ip)}));
    } else {
      // A refused address must leave no trace: neither the site nor the companion is bound, and
      // the endpoint does not report itself ready.
      EXPECT_TRUE(boundHostsOf(fresh).empty()) << ip;
      EXPECT_FALSE(next->isReady()) << ip;
    }
  }
}

TEST_F(AccessEndpoint, FixedHostWithoutAddressIsReadyAndDropsTheSiteBinding) {
  endpoint->_apply("www.kivsite.test", "10.0.0.1", 60, 60);
  endpoint->applyFixed("localhost", std::nullopt);
  EXPECT_TRUE(endpoint->isReady());
  EXPECT_TRUE(endpoint->isFixed);
  EXPECT_EQ(endpoint->ip, "");
  EXPECT_EQ(endpoint->targetUrl(), "https://localhost");
  EXPECT_TRUE(log.has("[kiv-debug] applyFixed host=localhost ip=system\n"));
  // With no address to pin, the old site host must not stay bound, while the companion's binding
  // from the earlier apply remains.
  EXPECT_EQ(bindings.find("www.kivsite.test"), nullptr);
  EXPECT_NE(bindings.find(kPlayerHost), nullptr);
  endpoint->applyFixed("localhost", std::nullopt);
  EXPECT_EQ(changes, 3);  // the apply, then each applyFixed, changed or not
}

TEST_F(AccessEndpoint, MatchesTheHostAndItsSubdomainsOnly) {
  EXPECT_FALSE(endpoint->matchesHost("www.kivsite.test"));
  endpoint->_apply("kivsite.test", "10.0.0.1", 60, 60);
  const std::pair<std::optional<std::string>, bool> cases[] = {{"kivsite.test", true},
                                                               {"api.kivsite.test", true},
                                                               {"evilkivsite.test", false},
                                                               {"KIVSITE.TEST", false},
                                                               {"", false},
                                                               {std::nullopt, false}};
  for (const auto& [host, expected] : cases)
    EXPECT_EQ(endpoint->matchesHost(host), expected) << host.value_or("none");
}

TEST_F(AccessEndpoint, CompanionHostIsBoundInLowerCaseOnce) {
  endpoint->bindCompanionHost("IM2.KivChat.test");
  EXPECT_EQ(bindings.find("im2.kivchat.test"), nullptr) << "nothing to bind to before an address";
  endpoint->_apply("www.kivsite.test", "10.0.0.1", 60, 60);
  endpoint->bindCompanionHost("IM2.KivChat.test");
  // The second spelling is the same host once lowered, so it adds no further log line.
  endpoint->bindCompanionHost("im2.kivchat.test");
  EXPECT_EQ(*bindings.find("im2.kivchat.test"), "10.0.0.1");
  EXPECT_EQ(log.count("[kiv] bind companion host=im2.kivchat.test ip=10.0.0.1"), 1);
}

TEST_F(AccessEndpoint, RefreshFromNetworkAppliesBothRecords) {
  runSync(context, endpoint->_refreshFromNetwork(client));
  EXPECT_EQ(endpoint->host, "www.kivsite.test");
  EXPECT_EQ(endpoint->ip, world.siteAddress());
  EXPECT_EQ(endpoint->refreshInterval, 120s);
  EXPECT_EQ(*bindings.find("www.kivsite.test"), world.siteAddress());
}

TEST_F(AccessEndpoint, MissingRecordsFailWithTheRecordNamed) {
  // Nothing has been remembered yet in this test, so no older record can stand in for the failed
  // lookup. With both names failing, the error names the CNAME record, which is needed first.
  silenceDoh();
  try {
    runSync(context, endpoint->_refreshFromNetwork(client));
    FAIL() << "no failure";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("DoH CNAME 解析失败: ") + kDomainRecord);
  }
  world.doh1().clearBehaviors();
  world.doh2().clearBehaviors();
  // The zone now holds the CNAME record alone: the first lookup succeeds and the failure moves on
  // to the address record.
  world.setZone({{kDomainRecord, {{5, "www.kivsite.test.", 60}}}});
  try {
    runSync(context, endpoint->_refreshFromNetwork(client));
    FAIL() << "no failure";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), std::string("DoH A 解析失败: ") + kAddressRecord);
  }
}

TEST_F(AccessEndpoint, RefreshUsesRememberedRecordsFirstAndAsksTheNetworkBehind) {
  runSync(context, endpoint->_refreshFromNetwork(client));
  int queries = queriesFor(kAddressRecord);
  silenceDoh();
  runSync(context, endpoint->refresh(client));
  EXPECT_TRUE(log.has("(cache)"));
  test::runUntil(context, [&] {
    return queriesFor(kAddressRecord) > queries && client->inFlightCount() == 0;
  });
  EXPECT_EQ(endpoint->ip, world.siteAddress());
}

TEST_F(AccessEndpoint, ScheduledRefreshAppliesNewAnswersEachInterval) {
  Clock::freeze();
  runSync(context, endpoint->_refreshFromNetwork(client));
  endpoint->scheduleRefresh(client);
  auto zone = world.defaultZone();
  zone[kAddressRecord] = {{1, "10.0.0.42", 300}};
  world.setZone(zone);
  Clock::advance(119s);
  test::runFor(context, 30ms);
  EXPECT_EQ(endpoint->ip, world.siteAddress());
  Clock::advance(1s);
  test::runUntil(context, [&] { return endpoint->ip == "10.0.0.42"; });
  EXPECT_EQ(changes, 2);
  // Without answers the remembered records are applied again, like fresh ones.
  silenceDoh();
  Clock::advance(120s);
  test::runUntil(context,
                 [&] { return log.count("[kiv] host=www.kivsite.test ip=10.0.0.42\n") == 2; });
  EXPECT_TRUE(endpoint->refreshScheduled());
  endpoint->applyFixed("localhost", std::nullopt);
  EXPECT_FALSE(endpoint->refreshScheduled());
}

TEST_F(AccessEndpoint, AFailedScheduledRefreshIsLoggedAndTheLoopGoesOn) {
  Clock::freeze();
  silenceDoh();
  endpoint->scheduleRefresh(client);
  // No answer has set an interval yet, so this relies on the starting interval being at most 50 s.
  Clock::advance(50s);
  test::runUntil(context, [&] { return log.has("[kiv] refresh failed: DoH CNAME 解析失败: "); });
  EXPECT_TRUE(endpoint->refreshScheduled());
  // Advanced only after the first failure was seen, so that this step counts towards a second
  // round instead of merging with the first.
  Clock::advance(50s);
  test::runUntil(context, [&] { return log.count("[kiv] refresh failed: ") == 2; });
}

}  // namespace
}  // namespace kiv
