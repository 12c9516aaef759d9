#include "alidns/ali_dns_http_adapter.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <set>

#include "platform/http/tls_context.hpp"
#include "site_server.hpp"
#include "support/doh_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testworld::kSiteHost;

// Linux lists each open descriptor under /proc/self/fd as a link, and a socket's link text starts
// with "socket:". The count covers the whole process, test servers included, so only the
// difference from an earlier count means anything.
std::size_t openSocketCount() {
  std::size_t sockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // A descriptor can close between the listing and this read, so a failed read is skipped
    // through `ec` and does not throw.
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++sockets;
  }
  return sockets;
}

class BoundHttpClient : public test::DohFixture {
 protected:
  BoundHttpClient() {
    // The site's host is bound from the start, so tests that use it reach the site without a DoH
    // lookup.
    bindings.set(kSiteHost, world.siteAddress());
    http = createBoundHttpClient(context.get_executor(), client, bindings,
                                 makeClientTlsContext(world.caFile().string()));
  }

  HttpResult get(const std::string& url, std::shared_ptr<CancelToken> cancel = nullptr) {
    HttpRequest request;
    request.url = url;
    request.cancel = std::move(cancel);
    return test::runSync(context, http->send(request));
  }

  // A server on 127.0.0.1 for hosts that are not bound.
  std::shared_ptr<testworld::HttpsServer> startLocalServer() {
    certificate = world.ca().issue({"localhost", "cdn.kivtest.example"}, {});
    // Port 0 lets the system pick a free port, so tests must put `port()` into their URLs. The
    // certificate names both hosts the tests use here, localhost and the cdn one.
    return testworld::startSiteServer(world.executor(), "127.0.0.1", 0, certificate, "localhost");
  }

  test::LogCapture log;
  // Members are destroyed in reverse order, so `http` goes before the bindings it was built with.
  // Keep this order.
  HostBindings bindings;
  std::shared_ptr<HttpClient> http;
  testworld::IssuedCertificate certificate;
};

TEST_F(BoundHttpClient, ConnectsToTheBoundAddressButSpeaksTheHostName) {
  auto result = get("https://www.kivsite.test/api/ping");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(Json::parse(result.response->body)["host"], kSiteHost);
  auto seen = world.site().seenRequests().back();
  // The TCP address is the bound one, while the TLS server name and the Host header stay the name
  // in the URL.
  EXPECT_EQ(seen.localAddress, world.siteAddress());
  EXPECT_EQ(seen.serverName, kSiteHost);
  EXPECT_EQ(seen.host, kSiteHost);
}

TEST_F(BoundHttpClient, ANewBindingNeverReusesAConnectionToTheOldAddress) {
  ASSERT_TRUE(get("https://www.kivsite.test/api/ping").ok());
  ASSERT_EQ(world.site().openConnections(), 1u) << "kept alive for reuse";
  // The site moves while the old address still holds the idle connection open.
  certificate = world.ca().issue({kSiteHost}, {});
  auto moved =
      testworld::startSiteServer(world.executor(), "127.0.0.97", 443, certificate, kSiteHost);
  bindings.set(kSiteHost, "127.0.0.97");
  auto result = get("https://www.kivsite.test/api/ping");
  ASSERT_TRUE(result.ok()) << result.error;
  ASSERT_EQ(moved->seenRequests().size(), 1u);
  EXPECT_EQ(moved->seenRequests()[0].localAddress, "127.0.0.97");
  EXPECT_EQ(world.site().seenRequests().size(), 1u) << "nothing more went to the old address";
  moved->stop();
}

TEST_F(BoundHttpClient, SubdomainsAndRedirectsGoToTheSameAddress) {
  auto result = get("https://www.kivsite.test/go-sub");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->url, "https://api.www.kivsite.test/api/ping");
  auto seen = world.site().seenRequests().back();
  EXPECT_EQ(seen.serverName, "api.www.kivsite.test");
  EXPECT_EQ(seen.localAddress, world.siteAddress());
}

// The caller's credentials go to the origin they were given for, not to the next hop's.
TEST_F(BoundHttpClient, ARedirectToAnotherOriginGoesWithoutTheCallersCredentials) {
  HttpRequest request{
      "GET", "https://www.kivsite.test/go-sub", {{"Authorization", "Bearer t"}, {"Cookie", "s=1"}}};
  auto result = test::runSync(context, http->send(request));
  ASSERT_TRUE(result.ok()) << result.error;
  auto seen = world.site().seenRequests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.end()[-2].authorization, "Bearer t");
  EXPECT_EQ(seen.end()[-2].cookie, "s=1");
  EXPECT_EQ(seen.back().target, "/api/ping");
  EXPECT_EQ(seen.back().authorization, "");
  EXPECT_FALSE(seen.back().cookie);
}

TEST_F(BoundHttpClient, RefusesACertificateThatDoesNotNameTheHost) {
  bindings.set("other.example", world.siteAddress());
  auto result = get("https://other.example/api/ping");
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.error.find("TLS handshake with other.example failed"), std::string::npos)
      << result.error;
}

TEST_F(BoundHttpClient, AnAddressLiteralIsCheckedAgainstTheAddress) {
  // The site's certificate lists names only, so a URL with the bare address is refused, although
  // the same server answers when asked by name.
  auto noIpInCertificate = get("https://" + world.siteAddress() + "/api/ping");
  EXPECT_FALSE(noIpInCertificate.ok());
  auto dohUrl = Url::parse(world.doh1().endpointUrl());
  auto ipCertificate = get("https://" + dohUrl->host + ":" + dohUrl->port + "/elsewhere");
  ASSERT_TRUE(ipCertificate.ok()) << ipCertificate.error;
  // The DoH server's certificate does list its address. The 404 shows that the handshake passed
  // and that the request reached the server.
  EXPECT_EQ(ipCertificate.response->status, 404u);
}

TEST_F(BoundHttpClient, AnUnboundHostGoesToItsDohAddress) {
  auto local = startLocalServer();
  world.setZone({{"cdn.kivtest.example", {{1, "127.0.0.1", 60}}}});
  auto result = get("https://cdn.kivtest.example:" + std::to_string(local->port()) + "/api/ping");
  ASSERT_TRUE(result.ok()) << result.error;
  // One query per endpoint, which shows that the address came from DoH and not from the system
  // resolver.
  EXPECT_EQ(queriesFor("cdn.kivtest.example"), 2);
  EXPECT_EQ(local->seenRequests().back().serverName, "cdn.kivtest.example");
  local->stop();
}

TEST_F(BoundHttpClient, AnUnboundHostWithoutDohAnswerFallsBackToTheSystemResolver) {
  auto local = startLocalServer();
  auto url = "https://localhost:" + std::to_string(local->port()) + "/api/ping";
  auto result = get(url);
  ASSERT_TRUE(result.ok()) << result.error;
  // DoH is asked first even for localhost. The zone has no such name, so the system resolver gives
  // the address.
  EXPECT_EQ(world.doh1().queryCount("localhost"), 1);
  EXPECT_EQ(local->seenRequests().back().serverName, "localhost");
  local->stop();
}

// A service that takes queries and never answers costs the first connection
// a brief wait; once it has let a query down, other hosts do not wait on it.
TEST_F(BoundHttpClient, ASilentDohServiceHoldsUpOneConnectionBrieflyAndTheNextNotAtAll) {
  auto local = startLocalServer();
  for (auto* doh : {&world.doh1(), &world.doh2()}) {
    doh->setBehavior("localhost", testworld::NameBehavior{.silent = true});
    doh->setBehavior("cdn.kivtest.example", testworld::NameBehavior{.silent = true});
  }
  client->requestTimeout = 1s;
  auto start = std::chrono::steady_clock::now();
  auto result = get("https://localhost:" + std::to_string(local->port()) + "/api/ping");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_GE(took, kDohHeadStart);
  EXPECT_LT(took, 1s) << "the system resolver took it after the head start";

  test::runUntil(context,
                 [&] { return client->inFlightCount() == 0; });  // the query behind gave up
  start = std::chrono::steady_clock::now();
  auto next = test::runSync(context, client->resolveForDial("cdn.kivtest.example", kDohHeadStart));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_TRUE(next.stillAsking) << "asked behind the connection";
}

// Past its head start DoH is raced with the system resolver: a host only DoH
// knows still gets its address when the answer comes late.
TEST_F(BoundHttpClient, AHostOnlyDohKnowsIsReachedWhenItsAnswerComesLate) {
  auto local = startLocalServer();
  world.setZone({{"cdn.kivtest.example", {{1, "127.0.0.1", 60}}}});
  for (auto* doh : {&world.doh1(), &world.doh2()})
    doh->setBehavior("cdn.kivtest.example", testworld::NameBehavior{.delay = 700ms});
  auto result = get("https://cdn.kivtest.example:" + std::to_string(local->port()) + "/api/ping");
  ASSERT_TRUE(result.ok()) << result.error << "\n" << log.text();
  EXPECT_EQ(local->seenRequests().back().serverName, "cdn.kivtest.example");
  local->stop();
}

TEST_F(BoundHttpClient, ABindingThatIsNoAddressFallsBackToTheHostName) {
  auto local = startLocalServer();
  bindings.set("localhost", "not-an-address");
  auto result = get("https://localhost:" + std::to_string(local->port()) + "/api/ping");
  ASSERT_TRUE(result.ok()) << result.error;
  // A bound value that does not parse as an address is logged and passed over; the request still
  // goes through by host name.
  EXPECT_TRUE(log.has("[kiv] bound address of localhost is not an IP address: not-an-address"));
  local->stop();
}

TEST_F(BoundHttpClient, CancellingWhileTheConnectionOpensFailsAndLeavesNoSocket) {
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket accepted(context);
  bool acceptedOne = false;
  silent.async_accept(accepted, [&](boost::system::error_code) { acceptedOne = true; });
  bindings.set("localhost", "127.0.0.1");
  auto baseline = openSocketCount();

  auto cancel = std::make_shared<CancelToken>();
  std::optional<HttpResult> result;
  HttpRequest request;
  request.url = "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/";
  request.cancel = cancel;
  boost::asio::co_spawn(context, http->send(request),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  test::runUntil(context, [&] { return acceptedOne; });
  test::runFor(context, 20ms);  // the handshake is now waiting for an answer
  EXPECT_EQ(openSocketCount(), baseline + 2);
  cancel->cancel();
  test::runUntil(context, [&] { return result.has_value(); });
  EXPECT_EQ(result->error, "cancelled");
  EXPECT_EQ(openSocketCount(), baseline + 1) << "only the server's end is left";
  EXPECT_EQ(http->openConnectionCount(), 0u);
}

// An address that takes the connection and never answers the handshake costs
// ten seconds, not the system's minutes.
TEST_F(BoundHttpClient, AConnectionThatNeverOpensFailsAfterTenSeconds) {
  Clock::freeze();
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket accepted(context);
  bool acceptedOne = false;
  silent.async_accept(accepted, [&](boost::system::error_code) { acceptedOne = true; });
  bindings.set("localhost", "127.0.0.1");
  std::optional<HttpResult> result;
  HttpRequest request;
  request.url = "https://localhost:" + std::to_string(silent.local_endpoint().port()) + "/";
  boost::asio::co_spawn(context, http->send(request),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  test::runUntil(context, [&] { return acceptedOne; });
  Clock::advance(std::chrono::seconds(9));
  test::runFor(context, 20ms);
  EXPECT_FALSE(result);
  Clock::advance(std::chrono::seconds(1));
  test::runUntil(context, [&] { return result.has_value(); });
  EXPECT_EQ(result->error, "connect timed out");
  EXPECT_EQ(http->openConnectionCount(), 0u);
}

TEST_F(BoundHttpClient, AtMostEightConnectionsPerHost) {
  int finished = 0;
  for (int i = 0; i < 12; ++i) {
    HttpRequest request;
    // Each answer takes 150 ms, so the twelve requests overlap: eight get a connection and four
    // wait until one is free.
    request.url = "https://www.kivsite.test/slow?ms=150";
    boost::asio::co_spawn(context, http->send(request), [&](std::exception_ptr, HttpResult r) {
      // Adds 1 for a good answer and 0 otherwise, so a single failed request keeps the count below
      // twelve and the wait below can't be met.
      finished += r.ok() && r.response->status == 200;
    });
  }
  test::runUntil(context, [&] { return finished == 12; });
  std::set<int> connections;
  for (const auto& seen : world.site().seenRequests()) connections.insert(seen.connection);
  // Exactly eight different connections served twelve requests, so the limit was reached and the
  // waiting requests reused connections.
  EXPECT_EQ(connections.size(), 8u);
}

TEST_F(BoundHttpClient, IdleConnectionsCloseAfterThirtySeconds) {
  Clock::freeze();
  ASSERT_TRUE(get("https://www.kivsite.test/api/ping").ok());
  Clock::advance(29s);
  test::runFor(context, 30ms);
  EXPECT_EQ(world.site().openConnections(), 1u);
  // 29 s + 1 s reaches the limit exactly; the check before it would catch a connection closed too
  // early.
  Clock::advance(1s);
  test::runUntil(context, [&] { return world.site().openConnections() == 0; });
  EXPECT_EQ(http->openConnectionCount(), 0u);
}

TEST(BoundIpLookup, MatchesTheHostOrASubdomainInInsertionOrder) {
  HostBindings bindings;
  bindings.set("kivsite.test", "10.0.0.1");
  bindings.set("www.kivsite.test", "10.0.0.2");
  EXPECT_EQ(lookupBoundIp(bindings, "kivsite.test"), "10.0.0.1");
  // The first matching entry wins, not the closest one: this host has its own entry, but the
  // parent domain was inserted before it. Bind the narrower name first if it needs another
  // address.
  EXPECT_EQ(lookupBoundIp(bindings, "www.kivsite.test"), "10.0.0.1");
  EXPECT_EQ(lookupBoundIp(bindings, "api.www.kivsite.test"), "10.0.0.1");
  // A subdomain must be set off by a dot, so a name that merely ends in the same letters does not
  // match. The next check shows that case counts as well.
  EXPECT_EQ(lookupBoundIp(bindings, "evilkivsite.test"), std::nullopt);
  EXPECT_EQ(lookupBoundIp(bindings, "KIVSITE.TEST"), std::nullopt);
}

}  // namespace
}  // namespace kiv
