#include <gtest/gtest.h>

#include "alidns/ali_dns_doh.hpp"
#include "alidns/ali_dns_http_adapter.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "support/doh_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using testworld::kAddressRecord;
using testworld::kDomainRecord;
using testworld::NameBehavior;

// Supplies a frozen clock, a small zone and helpers that make a name fail or plant stored records.
class AliDnsCache : public test::DohFixture {
 protected:
  void SetUp() override {
    Clock::freeze();
    // Both records live 30 s, so the tests move the clock by 31 s to expire them. The CNAME target
    // (type 5) ends in a dot, which the client's answers no longer have.
    world.setZone({{"short.kivtest.example", {{1, "10.4.0.1", 30}}},
                   {kDomainRecord, {{5, "www.kivsite.test.", 30}}}});
  }

  // Both servers must fail, or the other one could still supply an answer.
  void stopAnswering(const std::string& name) {
    world.doh1().setBehavior(name, NameBehavior{.failStatus = 500});
    world.doh2().setBehavior(name, NameBehavior{.failStatus = 500});
  }

  // Writes the store's JSON directly, past the client, so it has to run before restore.
  void storeRecords(const std::string& json) { preferences.setString("ali_dns_cache_v1", json); }

  static std::string storedRecord(const std::string& host, std::int64_t expireAtMs) {
    return R"({"host":")" + host + R"(","type":"A","ips":["10.9.9.9"],"ttl":60,"expireAt":)" +
           std::to_string(expireAtMs) + "}";
  }
};

TEST_F(AliDnsCache, FreshRecordIsAnsweredFromMemoryWithoutAQuery) {
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example")));
  // One query to each server; the second lookup below must leave the count at 2.
  EXPECT_EQ(queriesFor("short.kivtest.example"), 2);
  auto again = runSync(context, client->resolve("short.kivtest.example"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ips.front(), "10.4.0.1");
  EXPECT_EQ(queriesFor("short.kivtest.example"), 2);
}

TEST_F(AliDnsCache, StaleRecordIsAnsweredAtOnceAndRevalidatedOnce) {
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example")));
  Clock::advance(31s);
  world.setZone({{"short.kivtest.example", {{1, "10.4.0.2", 30}}}});
  // No loop turn is needed for the answer: the stale record comes back at once.
  auto stale = runSync(context, client->resolve("short.kivtest.example"));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->ips.front(), "10.4.0.1");
  EXPECT_TRUE(logged("[ali-dns] stale A for short.kivtest.example, revalidate in background"));
  test::runUntil(context, [&] {
    return client->inFlightCount() == 0 && queriesFor("short.kivtest.example") == 4;
  });
  auto fresh = runSync(context, client->resolve("short.kivtest.example"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->ips.front(), "10.4.0.2");
  EXPECT_EQ(queriesFor("short.kivtest.example"), 4);
}

TEST_F(AliDnsCache, ConcurrentNetworkResolutionsShareOneQuery) {
  world.doh1().setBehavior("short.kivtest.example", NameBehavior{.delay = 100ms});
  std::vector<std::optional<AliDnsRecord>> answers;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        context, client->resolve("short.kivtest.example", false),
        [&](std::exception_ptr, std::optional<AliDnsRecord> r) { answers.push_back(r); });
  }
  test::runUntil(context, [&] { return answers.size() == 2; });
  EXPECT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(world.doh1().queryCount("short.kivtest.example"), 1);
  EXPECT_EQ(world.doh2().queryCount("short.kivtest.example"), 1);
}

// The same expired record is offered by resolve but not by _resolveFromNetwork with false as its
// last argument. The failed lookup must not remove the record, as the final check shows.
TEST_F(AliDnsCache, NetworkFailureFallsBackToTheExpiredRecordOnlyWhenAsked) {
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example")));
  Clock::advance(31s);
  stopAnswering("short.kivtest.example");
  auto fallback = runSync(context, client->resolve("short.kivtest.example", false));
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->ips.front(), "10.4.0.1");
  EXPECT_FALSE(runSync(context, client->_resolveFromNetwork("short.kivtest.example", false)));
  EXPECT_TRUE(client->cachedOf("short.kivtest.example", "A", true));
}

TEST_F(AliDnsCache, AnAnswerPastMaxStaleIsTheLastResortWhenTheServiceFails) {
  // 36 hours: 36 x 3,600 x 1,000 = 129,600,000 ms, past the one day that restore allows. The
  // frozen clock makes the logged age exactly 129600 s.
  auto dayAndAHalfAgo = toEpochMs(Clock::wallNow()) - 129'600'000;
  storeRecords(R"({"img.kivtest.example|A":)" +
               storedRecord("img.kivtest.example", dayAndAHalfAgo) + "}");
  runSync(context, client->restore());
  EXPECT_FALSE(client->cachedOf("img.kivtest.example", "A", true));
  stopAnswering("img.kivtest.example");

  // The way an image host is looked up for the web view's loaders.
  HostBindings noBindings;
  auto target = runSync(
      context,
      chooseBoundDialTarget(client, noBindings, *Url::parse("https://img.kivtest.example/a.png")));
  EXPECT_EQ(target, "10.9.9.9");
  EXPECT_TRUE(
      logged("[ali-dns] lookup of img.kivtest.example type=A failed; last resort: stored "
             "answer expired 129600 s ago -> 10.9.9.9"));
  // The record is marked lastResort, so a caller can tell it from an ordinary cached answer.
  auto record = runSync(context, client->resolve("img.kivtest.example"));
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->lastResort);
  EXPECT_EQ(record->ips, std::vector<std::string>{"10.9.9.9"});

  // It stays stored for a later run, until the service answers for the name.
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example")));
  // Saving happens in the background. Once the new name appears, the store has been written after
  // the lookup, so the check below does not merely see the JSON planted at the start.
  test::runUntil(context, [&] {
    return contains(preferences.getString("ali_dns_cache_v1").value_or(""),
                    "short.kivtest.example");
  });
  EXPECT_TRUE(contains(*preferences.getString("ali_dns_cache_v1"), "img.kivtest.example|A"));
}

TEST_F(AliDnsCache, AFailedLookupIsNotRepeatedForThirtySeconds) {
  world.doh1().setBehavior("down.kivtest.example", NameBehavior{.silent = true});
  world.doh2().setBehavior("down.kivtest.example", NameBehavior{.silent = true});
  // The outer optional tells whether the lookup has ended, the inner one whether it found a
  // record.
  std::optional<std::optional<AliDnsRecord>> first;
  boost::asio::co_spawn(context, client->resolve("down.kivtest.example"),
                        [&](std::exception_ptr, std::optional<AliDnsRecord> r) { first = r; });
  // Wait until both queries have arrived before moving the clock, so that the jump counts against
  // their timeout.
  test::runUntil(context, [&] { return queriesFor("down.kivtest.example") == 2; });
  Clock::advance(AliDnsClient::kRequestTimeout);
  test::runUntil(context, [&] { return first.has_value(); });
  EXPECT_FALSE(*first);

  // The clock stands still: an answer now means nothing waited.
  Clock::advance(29s);
  // 29 s after the failure the hold is still on: no answer, and the count stays at 2.
  EXPECT_FALSE(runSync(context, client->resolve("down.kivtest.example")));
  EXPECT_EQ(queriesFor("down.kivtest.example"), 2);
  EXPECT_TRUE(
      logged("[ali-dns] no answer for down.kivtest.example within the last 30 s, not asking "
             "again yet"));

  // The servers recover before the hold ends. At 29 + 1 = 30 s the client may ask again, so the
  // answer costs two more queries, 4 in all.
  world.doh1().clearBehaviors();
  world.doh2().clearBehaviors();
  world.setZone({{"down.kivtest.example", {{1, "10.4.0.7", 60}}}});
  Clock::advance(1s);
  auto record = runSync(context, client->resolve("down.kivtest.example"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ips.front(), "10.4.0.7");
  EXPECT_EQ(queriesFor("down.kivtest.example"), 4);
}

// The clock does not move, so the hold from the failed lookup would still apply; passing false
// gets past it. Two failed queries and two answered ones make 4.
TEST_F(AliDnsCache, AnExplicitNetworkLookupIsNotHeldBackByAnEarlierFailure) {
  stopAnswering("short.kivtest.example");
  EXPECT_FALSE(runSync(context, client->resolve("short.kivtest.example")));
  world.doh1().clearBehaviors();
  world.doh2().clearBehaviors();
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example", false)));
  EXPECT_EQ(queriesFor("short.kivtest.example"), 4);
}

// For a CNAME the ips list holds the target name. Records are kept per type: the same host asked
// for as A gives nothing, even with stale records allowed.
TEST_F(AliDnsCache, CachedOfGivesExpiredRecordsOnlyWithAllowStale) {
  ASSERT_EQ(runSync(context, client->resolveCname()), "www.kivsite.test");
  EXPECT_TRUE(client->cachedOf(kDomainRecord, "CNAME"));
  Clock::advance(31s);
  EXPECT_FALSE(client->cachedOf(kDomainRecord, "CNAME"));
  auto stale = client->cachedOf(kDomainRecord, "CNAME", true);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->ips.front(), "www.kivsite.test");
  EXPECT_FALSE(client->cachedOf(kDomainRecord, "A", true));
}

// No time passes, so the first record is still fresh when the zone changes; getting www2 shows
// that memory was not asked first. With both servers failing, the newest stored name is returned,
// not the first.
TEST_F(AliDnsCache, ResolveCnameAsksTheNetworkFirstAndFallsBackToMemory) {
  ASSERT_EQ(runSync(context, client->resolveCname()), "www.kivsite.test");
  world.setZone({{kDomainRecord, {{5, "www2.kivsite.test.", 30}}}});
  EXPECT_EQ(runSync(context, client->resolveCname()), "www2.kivsite.test");
  stopAnswering(kDomainRecord);
  EXPECT_EQ(runSync(context, client->resolveCname()), "www2.kivsite.test");
}

TEST_F(AliDnsCache, AnswersArePersistedAndRestoredByANewClient) {
  ASSERT_TRUE(runSync(context, client->resolve("short.kivtest.example")));
  // The save runs in the background; a new client restoring earlier would find an empty store.
  test::runUntil(context, [&] { return preferences.getString("ali_dns_cache_v1").has_value(); });
  auto next = makeClient(config());
  runSync(context, next->restore());
  EXPECT_TRUE(logged("[ali-dns] restored 1 records from cache store"));
  auto record = next->cachedOf("short.kivtest.example");
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, *client->cachedOf("short.kivtest.example"));
}

TEST_F(AliDnsCache, RestoreKeepsRecordsExpiredAtMostADayAgo) {
  // Put the clock on a whole millisecond so that the boundary is exact.
  auto wall = Clock::wallNow();
  // A clock at 5.3 ms moves on by 0.7 ms to 6 ms. Otherwise the lost fraction could make the first
  // record slightly older than a day.
  Clock::advance(std::chrono::ceil<std::chrono::milliseconds>(wall) - wall);
  auto now = toEpochMs(Clock::wallNow());
  ASSERT_EQ(fromEpochMs(now), Clock::wallNow());
  // 86,400,000 ms is exactly 24 hours and is kept; 86,401,000 ms is one second more and is
  // dropped. With the future record that makes 2 restored.
  storeRecords("{\"day|A\":" + storedRecord("day", now - 86'400'000) +
               ",\"older|A\":" + storedRecord("older", now - 86'401'000) +
               ",\"future|A\":" + storedRecord("future", now + 1000) + "}");
  runSync(context, client->restore());
  EXPECT_TRUE(client->cachedOf("day", "A", true));
  EXPECT_FALSE(client->cachedOf("older", "A", true));
  EXPECT_TRUE(client->cachedOf("future"));
  EXPECT_TRUE(logged("[ali-dns] restored 2 records from cache store"));
}

TEST_F(AliDnsCache, DamagedEntriesAreSkippedSilently) {
  auto now = toEpochMs(Clock::wallNow());
  storeRecords("{\"bad|A\":{\"host\":3},\"list|A\":[1],\"good|A\":" +
               storedRecord("good", now + 1000) + "}");
  runSync(context, client->restore());
  EXPECT_TRUE(client->cachedOf("good"));
  EXPECT_TRUE(logged("restored 1 records"));
}

// One bad address drops the whole record, even when the address before it is valid. A CNAME record
// may hold a host name, so the same text is refused under A and kept under CNAME.
TEST_F(AliDnsCache, StoredAddressesThatAreNotIpv4DropTheirRecordOnRestore) {
  // An A record's address becomes a resolver rule of Chromium's: one address and nothing more.
  struct Case {
    const char* name;
    const char* type;
    const char* ips;
    bool kept;
  };
  const Case cases[] = {{"rules", "A", R"(["1.2.3.4,MAP x y"])", false},
                        {"named", "A", R"(["www.kivsite.test"])", false},
                        {"second", "A", R"(["10.0.0.1","10.0.0.2 MAP y 1.1.1.1"])", false},
                        {"good", "A", R"(["10.0.0.1","10.0.0.2"])", true},
                        {"site", "CNAME", R"(["www.kivsite.test"])", true}};
  auto expireAt = std::to_string(toEpochMs(Clock::wallNow()) + 60'000);
  std::string stored;
  for (const auto& c : cases) {
    // The first entry opens the object and the later ones begin with a comma; the closing brace is
    // added when the text is stored.
    stored += std::string(stored.empty() ? "{" : ",") + "\"" + c.name + "|" + c.type +
              R"(":{"host":")" + c.name + R"(","type":")" + c.type + R"(","ips":)" + c.ips +
              R"(,"ttl":60,"expireAt":)" + expireAt + "}";
  }
  storeRecords(stored + "}");
  runSync(context, client->restore());
  for (const auto& c : cases) {
    EXPECT_EQ(client->cachedOf(c.name, c.type, true).has_value(), c.kept) << c.name;
  }
  EXPECT_TRUE(logged(
      "[ali-dns] restore failed for rules|A: \"1.2.3.4,MAP x y\" is not an IPv4 address; dropped"));
  EXPECT_TRUE(logged(
      "[ali-dns] restore failed for second|A: \"10.0.0.2 MAP y 1.1.1.1\" is not an IPv4 address"));
  // The three are rules, named and second; the other two cases make up the restored count.
  EXPECT_EQ(countLines("restore failed for "), 3);
  EXPECT_TRUE(logged("[ali-dns] restored 2 records from cache store"));
}

// The stored text is no JSON object, so nothing can be restored. The second call must neither
// report it again nor log a restored line.
TEST_F(AliDnsCache, DamagedStoreIsReportedOnceAndRestoreRunsOnce) {
  storeRecords("[not an object]");
  runSync(context, client->restore());
  runSync(context, client->restore());
  EXPECT_EQ(countLines("[ali-dns] restore failed: "), 1);
  EXPECT_FALSE(logged("restored"));
}

TEST_F(AliDnsCache, AStoreThatCannotBeWrittenIsReported) {
  // A plain file where the store's folder should be makes every write fail.
  test::writeFile(temp / "not-a-folder", "");
  Preferences blocked(temp / "not-a-folder" / "prefs.json");
  // The client's log goes to the fixture's lines, where logged looks for it.
  store = std::make_shared<SharedPrefsAliDnsCacheStore>(blocked, "ali_dns_cache_v1");
  auto unlucky = AliDnsClient::create(context.get_executor(), config(), store,
                                      [this](const std::string& line) { lines.push_back(line); });
  // The lookup must succeed and its record stay in memory although saving it fails; the failure is
  // only logged, in the background.
  ASSERT_TRUE(runSync(context, unlucky->resolve("short.kivtest.example")));
  test::runUntil(context, [&] { return logged("[ali-dns] persist failed: "); });
  EXPECT_TRUE(unlucky->cachedOf("short.kivtest.example"));
}

}  // namespace
}  // namespace kiv
