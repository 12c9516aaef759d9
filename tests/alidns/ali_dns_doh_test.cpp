#include "alidns/ali_dns_doh.hpp"

#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "support/doh_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;
using testworld::kAddressRecord;
using testworld::kDomainRecord;
using testworld::NameBehavior;
using testworld::Zone;

class AliDnsQuery : public test::DohFixture {};

TEST(AliDnsSignature, IsTheSha256OfTheConcatenatedFields) {
  AliDnsConfig config{
      "246810", "246810_13579246801357924", "0123456789abcdef0123456789abcdef", {}, "", ""};
  // Computed independently: sha256(uid + secret + ts + name + ak) with Python's hashlib.
  EXPECT_EQ(AliDnsClient::signature(config, "1797309241", "www.example.com"),
            "5bc5540afd2be70c8eef4b2913d0418b27502e0e74a649826fffdcbced40af76");
}

TEST_F(AliDnsQuery, ReadsTheAddressRecordThroughTheSignedQuery) {
  auto record = runSync(context, client->_fetch(kAddressRecord, "A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->host, kAddressRecord);
  EXPECT_EQ(record->type, "A");
  EXPECT_EQ(record->ips, std::vector<std::string>{world.siteAddress()});
  EXPECT_EQ(record->ttl, 300);
  EXPECT_EQ(world.doh1().queryCount(kAddressRecord), 1);
  EXPECT_EQ(world.doh2().queryCount(kAddressRecord), 1);
  EXPECT_TRUE(
      logged("[ali-dns] fetch ok addr.boot.kivtest.example type=A -> " + world.siteAddress()));
}

TEST_F(AliDnsQuery, WithoutASecretNoQueryIsSentAndTheCauseIsNamedOnce) {
  auto unsigned_ = config();
  unsigned_.accessKeySecret.clear();
  auto withoutSecret = makeClient(unsigned_);
  EXPECT_FALSE(runSync(context, withoutSecret->_fetch(kAddressRecord, "A")));
  EXPECT_FALSE(runSync(context, withoutSecret->_fetch(kDomainRecord, "CNAME")));
  EXPECT_EQ(queriesFor(kAddressRecord) + queriesFor(kDomainRecord), 0);
  EXPECT_EQ(countLines("no AccessKey secret is configured"), 1);
  EXPECT_TRUE(DnsService::dohLoggerAccepts(lines.front())) << "the line reaches the log";
}

TEST_F(AliDnsQuery, CnameRecordHoldsTargetsWithoutTrailingDots) {
  auto record = runSync(context, client->_fetch(kDomainRecord, "CNAME"));
  ASSERT_TRUE(record);
  // For a CNAME record `ips` holds host names, not addresses, so a reader has to look at `type`
  // before using it.
  EXPECT_EQ(record->ips, std::vector<std::string>{"www.kivsite.test"});
}

TEST_F(AliDnsQuery, FirstEndpointWinsEvenWhenTheSecondAnswersFirst) {
  // The two servers give different addresses for one name, since with equal zones the test could
  // not tell whose answer was taken.
  world.doh1().setZone({{"race.kivtest.example", {{1, "10.0.0.1", 60}}}});
  world.doh2().setZone({{"race.kivtest.example", {{1, "10.0.0.2", 60}}}});
  // The delay makes the second server's answer arrive first. The client has to hold that answer
  // until the first endpoint has answered or failed, so order of preference beats speed.
  world.doh1().setBehavior("race.kivtest.example", NameBehavior{.delay = 300ms});
  auto record = runSync(context, client->_fetch("race.kivtest.example", "A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ips.front(), "10.0.0.1");
}

TEST_F(AliDnsQuery, SecondEndpointAnswersWhenTheFirstFails) {
  // Only the first server fails; the second still serves the default zone. The lookup succeeds,
  // yet the failure of the first must still reach the log.
  world.doh1().setBehavior(kAddressRecord, NameBehavior{.failStatus = 503});
  auto record = runSync(context, client->_fetch(kAddressRecord, "A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ips.front(), world.siteAddress());
  EXPECT_TRUE(logged("[ali-dns] " + world.doh1().endpointUrl() + " -> HTTP 503"));
}

TEST_F(AliDnsQuery, FollowsACnameOnlyAnswerWithAFreshQueryNamedAfterTheTarget) {
  world.setZone({{"alias.kivtest.example", {{5, "real.kivtest.example.", 60}}},
                 {"real.kivtest.example", {{1, "10.1.1.1", 60}}}});
  for (auto* doh : {&world.doh1(), &world.doh2()}) {
    // With cnameOnly the server sends the alias without the address it also knows, which forces
    // the client to send a second query for the target.
    doh->setBehavior("alias.kivtest.example", NameBehavior{.cnameOnly = true});
  }
  auto record = runSync(context, client->_fetch("alias.kivtest.example", "A"));
  ASSERT_TRUE(record);
  // The record is named after the target, not after the name that was asked for, and the target's
  // trailing dot is gone. A caller can't match `host` against its own question.
  EXPECT_EQ(record->host, "real.kivtest.example");
  EXPECT_EQ(record->ips.front(), "10.1.1.1");
  EXPECT_TRUE(logged("alias.kivtest.example CNAME -> real.kivtest.example, resolve A"));
  EXPECT_GE(world.doh1().queryCount("real.kivtest.example"), 1);
}

// A zone where each name's A query gets only its CNAME, the last name its address.
Zone cnameChain(const std::string& prefix, int hops) {
  // `hops` counts the CNAME records, so the zone has one name more. cnameChain("c", 3) gives c0 ->
  // c1 -> c2 -> c3 with the address on c3, and a lookup from c0 takes four steps.
  Zone zone;
  for (int i = 0; i < hops; ++i) {
    zone[prefix + std::to_string(i) + ".kivtest.example"] = {
        {5, prefix + std::to_string(i + 1) + ".kivtest.example.", 60}};
  }
  zone[prefix + std::to_string(hops) + ".kivtest.example"] = {{1, "10.5.0.1", 60}};
  return zone;
}

// One lookup of c0 with a zone for each endpoint, the first for doh1 and the second for doh2. An
// empty zone leaves that endpoint without an answer to give.
struct ChaseCase {
  const char* label;
  Zone zone1;
  Zone zone2;
  bool resolves;
  int queries;  // over both endpoints
};

class AliDnsChase : public test::DohFixture, public ::testing::WithParamInterface<ChaseCase> {};

TEST_P(AliDnsChase, OneLookupSendsAtMostEightQueriesInAll) {
  const auto& c = GetParam();
  for (auto [doh, zone] :
       {std::pair{&world.doh1(), &c.zone1}, std::pair{&world.doh2(), &c.zone2}}) {
    doh->setZone(*zone);
    // The last name of a chain gets cnameOnly as well. It has no CNAME, so its address is still
    // served; ThreeHopsResolve depends on that.
    for (const auto& [name, records] : *zone)
      doh->setBehavior(name, NameBehavior{.cnameOnly = true});
  }
  auto record = runSync(context, client->_fetch("c0.kivtest.example", "A"));
  EXPECT_EQ(record.has_value(), c.resolves);
  if (record) {
    EXPECT_EQ(record->ips.front(), "10.5.0.1");
  }
  EXPECT_EQ(world.doh1().totalQueries() + world.doh2().totalQueries(), c.queries);
  // The stop line is due only when the budget ran out before an address was found.
  // ThreeHopsResolve also spends eight queries but must not log it, and the loop ends at four,
  // below the limit.
  EXPECT_EQ(logged("lookup stopped at "),
            c.queries == AliDnsClient::kMaxLookupQueries && !c.resolves);
}

// With agreeing endpoints a step costs two queries. Three hops are four steps, c0 to c3, so 4 x 2
// = 8 just fits, while forty hops would need 82 and stop at eight. The loop asks for c0 and c1, 2
// x 2 = 4, and ends when c0 comes up again. When the endpoints disagree, c0 takes two queries and
// the chases of c1 and d1 share the six that are left.
INSTANTIATE_TEST_SUITE_P(
    Cases, AliDnsChase,
    ::testing::Values(
        // Endpoints that agree share each step: three hops fit in the eight queries.
        ChaseCase{"ThreeHopsResolve", cnameChain("c", 3), cnameChain("c", 3), true, 8},
        ChaseCase{"LongChainStops", cnameChain("c", 40), cnameChain("c", 40), false, 8},
        ChaseCase{"LoopEndsAtTheFirstRepeat",
                  {{"c0.kivtest.example", {{5, "c1.kivtest.example.", 60}}},
                   {"c1.kivtest.example", {{5, "c0.kivtest.example.", 60}}}},
                  {{"c0.kivtest.example", {{5, "c1.kivtest.example.", 60}}},
                   {"c1.kivtest.example", {{5, "c0.kivtest.example.", 60}}}},
                  false,
                  4},
        // Each endpoint names another target: both chases draw on one budget.
        ChaseCase{"DisagreeingEndpointsShareTheBudget",
                  cnameChain("c", 40),
                  {{"c0.kivtest.example", {{5, "d1.kivtest.example.", 60}}}},
                  false,
                  8},
        ChaseCase{"ChainOnOneEndpointOnly", cnameChain("c", 40), {}, false, 8}),
    [](const auto& info) { return std::string(info.param.label); });

// Each entry of `ttls` becomes one address record, and nullopt makes a record without a TTL.
struct TtlCase {
  std::vector<std::optional<int>> ttls;
  std::int64_t expected;
};

class AliDnsTtl : public test::DohFixture, public ::testing::WithParamInterface<TtlCase> {};

TEST_P(AliDnsTtl, TakesTheLastTtlGivenOrSixty) {
  std::vector<testworld::ZoneRecord> records;
  int host = 1;
  for (auto ttl : GetParam().ttls) records.push_back({1, "10.2.0." + std::to_string(host++), ttl});
  world.setZone({{"ttl.kivtest.example", records}});
  auto record = runSync(context, client->_fetch("ttl.kivtest.example", "A"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->ttl, GetParam().expected);
  EXPECT_EQ(record->ips.size(), GetParam().ttls.size());
}

// The smallest TTL does not win: 30 and 90 give 90. A record without a TTL leaves the earlier
// value alone, so 90 followed by none stays 90, and 60 is used only when no record has one.
INSTANTIATE_TEST_SUITE_P(Cases, AliDnsTtl,
                         ::testing::Values(TtlCase{{30, 90}, 90}, TtlCase{{std::nullopt}, 60},
                                           TtlCase{{90, std::nullopt}, 90}, TtlCase{{120}, 120}),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(AliDnsQuery, MatchesLowerCaseAaaaAgainstCode28AndKeepsTheCase) {
  // The answer mixes type 28 (AAAA) with type 1 (A), so the client has to pick by type code and
  // not take everything it is sent.
  world.setZone({{"six.kivtest.example", {{28, "::1", 60}, {1, "10.3.0.1", 60}}}});
  auto record = runSync(context, client->_fetch("six.kivtest.example", "aaaa"));
  ASSERT_TRUE(record);
  // The type is matched without regard to case but kept as the caller wrote it, so code that
  // compares `type` must allow for both spellings.
  EXPECT_EQ(record->type, "aaaa");
  EXPECT_EQ(record->ips, std::vector<std::string>{"::1"});
}

TEST_F(AliDnsQuery, JsonArrayAnswerGivesNothingAndNoLine) {
  world.doh1().setBehavior(kAddressRecord, NameBehavior{.jsonArray = true});
  world.doh2().setBehavior(kAddressRecord, NameBehavior{.jsonArray = true});
  EXPECT_FALSE(runSync(context, client->_fetch(kAddressRecord, "A")));
  // Success and failure lines both contain this arrow, so its absence shows that neither was
  // written. Valid JSON of the wrong shape is dropped quietly, unlike text that can't be parsed.
  EXPECT_FALSE(logged(" -> "));
}

TEST_F(AliDnsQuery, NonJsonAnswerIsLoggedAsAFailure) {
  world.doh1().setBehavior(kAddressRecord, NameBehavior{.nonJson = true});
  world.doh2().setBehavior(kAddressRecord, NameBehavior{.nonJson = true});
  EXPECT_FALSE(runSync(context, client->_fetch(kAddressRecord, "A")));
  // The text after the arrow is the JSON library's own exception message. Only its start is
  // matched, which leaves the error number and the position in the text open.
  EXPECT_TRUE(logged(world.doh1().endpointUrl() + " -> [json.exception.parse_error"));
}

TEST_F(AliDnsQuery, UnknownNameLogsTheStatusAndGivesNothing) {
  EXPECT_FALSE(runSync(context, client->_fetch("nobody.kivtest.example", "A")));
  // The 3 is the DNS status for a name that does not exist. The HTTP request itself went well, so
  // the line gives the DNS status and the type that was missing instead of an HTTP code.
  EXPECT_TRUE(logged(world.doh1().endpointUrl() + " -> 3 no A answer for nobody.kivtest.example"));
}

TEST_F(AliDnsQuery, WrongSecretIsRefusedWithForbidden) {
  auto wrong = config();
  // Only the secret changes. The account fields still match, so the refusal can come from nothing
  // but the signature.
  wrong.accessKeySecret = std::string(32, 'f');
  auto impostor = makeClient(wrong);
  EXPECT_FALSE(runSync(context, impostor->_fetch(kAddressRecord, "A")));
  EXPECT_TRUE(logged(" -> HTTP 403"));
}

TEST_F(AliDnsQuery, ARequestThatDoesNotFinishInSixSecondsGivesNothing) {
  Clock::freeze();
  world.doh1().setBehavior(kAddressRecord, NameBehavior{.silent = true});
  world.doh2().setBehavior(kAddressRecord, NameBehavior{.silent = true});
  std::optional<std::optional<AliDnsRecord>> result;
  boost::asio::co_spawn(
      context, client->_fetch(kAddressRecord, "A"),
      [&](std::exception_ptr, std::optional<AliDnsRecord> record) { result = record; });
  test::runUntil(context, [&] { return queriesFor(kAddressRecord) == 2; });
  test::runFor(context, 50ms);
  Clock::advance(5900ms);
  test::runFor(context, 50ms);
  EXPECT_FALSE(result) << "gave up before six seconds";
  Clock::advance(100ms);
  test::runUntil(context, [&] { return result.has_value(); });
  EXPECT_FALSE(*result);
  EXPECT_EQ(countLines("timed out after 6000 ms"), 2);
}

TEST_F(AliDnsQuery, EndpointCertificateMustBeValidForItsAddress) {
  auto elsewhere = world.ca().issue({}, {"127.0.0.99"});
  testworld::DohServer impostor(world.executor(), "127.0.0.43", elsewhere, world.account());
  // Zone and account are those of the real servers, so without the address check this lookup would
  // succeed.
  impostor.setZone(world.defaultZone());
  auto configuration = config();
  configuration.dohEndpoints = {impostor.endpointUrl()};
  auto fooled = makeClient(configuration);
  EXPECT_FALSE(runSync(context, fooled->_fetch(kAddressRecord, "A")));
  EXPECT_TRUE(logged("TLS handshake with 127.0.0.43 failed"));
  impostor.stop();
}

TEST_F(AliDnsQuery, KeptAliveConnectionsCloseAfterSixIdleSeconds) {
  Clock::freeze();
  ASSERT_TRUE(runSync(context, client->_fetch(kAddressRecord, "A")));
  ASSERT_TRUE(runSync(context, client->_fetch(kDomainRecord, "CNAME")));
  // Two lookups but one open connection: the second request reused the first one's connection.
  test::runUntil(context, [&] { return world.doh1().server().openConnections() == 1; });
  EXPECT_EQ(world.doh1().server().seenRequests().size(), 2u);
  Clock::advance(5s);
  test::runFor(context, 30ms);
  EXPECT_EQ(world.doh1().server().openConnections(), 1u);
  // The frozen clock puts both requests at the same instant, so 5 s + 1 s is six idle seconds
  // counted from the last one.
  Clock::advance(1s);
  test::runUntil(context, [&] { return world.doh1().server().openConnections() == 0; });
}

TEST(AliDnsRecordJson, RoundTripsToTheMillisecond) {
  AliDnsRecord record{
      "h.example", "CNAME", {"a.example", "b.example"}, 77, fromEpochMs(1'797'309'241'123)};
  auto json = record.toJson();
  EXPECT_EQ(
      toJsonText(json),
      R"({"host":"h.example","type":"CNAME","ips":["a.example","b.example"],"ttl":77,"expireAt":1797309241123})");
  EXPECT_EQ(AliDnsRecord::fromJson(json), record);
}

TEST(AliDnsRecordJson, RejectsMissingOrWrongKindOfMembers) {
  // Each text has one fault: no `host`, a number as `host`, a string as `ips`, a string as `ttl`,
  // a fraction as `expireAt`. The numbers must be whole; 1.5 is refused, not rounded.
  const char* broken[] = {
      R"({"type":"A","ips":[],"ttl":1,"expireAt":1})",
      R"({"host":1,"type":"A","ips":[],"ttl":1,"expireAt":1})",
      R"({"host":"h","type":"A","ips":"1.2.3.4","ttl":1,"expireAt":1})",
      R"({"host":"h","type":"A","ips":[],"ttl":"60","expireAt":1})",
      R"({"host":"h","type":"A","ips":[],"ttl":60,"expireAt":1.5})",
  };
  for (const char* text : broken) {
    // Every fault must surface as std::invalid_argument. An exception of the JSON library's own
    // type would fail this check.
    EXPECT_THROW(AliDnsRecord::fromJson(Json::parse(text)), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace kiv
