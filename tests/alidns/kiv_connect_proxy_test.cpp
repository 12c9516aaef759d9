#include "alidns/kiv_connect_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>

#include "alidns/dns_service.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using test::runSync;
using test::runUntil;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

// A TCP server on one loopback address that echoes what it gets and counts its connections.
struct EchoServer {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<int> accepted = std::make_shared<int>(0);

  EchoServer(asio::io_context& context, const std::string& address)
      : acceptor(std::make_shared<tcp::acceptor>(
            context, tcp::endpoint(asio::ip::make_address(address), 0))) {
    asio::co_spawn(context, serve(acceptor, accepted), asio::detached);
  }
  ~EchoServer() { acceptor->close(); }

  unsigned short port() const { return acceptor->local_endpoint().port(); }

  static asio::awaitable<void> echo(tcp::socket socket) {
    char chunk[4096];
    for (;;) {
      auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), kAsTuple);
      if (ec) co_return;
      co_await asio::async_write(socket, asio::buffer(chunk, got), kAsTuple);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor,
                                     std::shared_ptr<int> accepted) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
      if (ec) co_return;
      ++*accepted;
      asio::co_spawn(acceptor->get_executor(), echo(std::move(socket)), asio::detached);
    }
  }
};

// The proxy's answer to a request head, and the connection it came on.
struct Answer {
  unsigned status = 0;
  std::unique_ptr<tcp::socket> socket;
};

std::size_t openDescriptors() {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

class ConnectProxyTest : public test::SiteFixture {
 protected:
  ConnectProxyTest() { proxy->start(); }

  asio::awaitable<Answer> askAsync(std::string head) {
    auto socket = std::make_unique<tcp::socket>(context);
    co_await socket->async_connect({asio::ip::address_v4::loopback(), *proxy->port()},
                                   asio::use_awaitable);
    co_await asio::async_write(*socket, asio::buffer(head), asio::use_awaitable);
    std::string answer;
    auto [ec, bytes] = co_await asio::async_read_until(*socket, asio::dynamic_buffer(answer),
                                                       "\r\n\r\n", kAsTuple);
    if (ec || answer.size() < 12) co_return Answer{0, std::move(socket)};
    co_return Answer{static_cast<unsigned>(std::stoi(answer.substr(9, 3))), std::move(socket)};
  }
  Answer ask(const std::string& head) { return runSync(context, askAsync(head)); }
  Answer connectTo(const std::string& authority) {
    return ask("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n");
  }

  // What comes back through a tunnel for what went in.
  std::string roundTrip(tcp::socket& socket, const std::string& text) {
    return runSync(context, [](tcp::socket& s, std::string out) -> asio::awaitable<std::string> {
      co_await asio::async_write(s, asio::buffer(out), asio::use_awaitable);
      std::string back(out.size(), '\0');
      co_await asio::async_read(s, asio::buffer(back), asio::use_awaitable);
      co_return back;
    }(socket, text));
  }

  void bind(const std::string& host, const std::string& address) {
    dns->hostIpBinding.set(host, address);
  }
  void addToZone(const std::string& name, const std::string& address) {
    auto zone = world.defaultZone();
    zone[name] = {{1, address, 300}};
    world.setZone(zone);
  }

  test::LogCapture log;
  std::shared_ptr<KivConnectProxy> proxy =
      std::make_shared<KivConnectProxy>(context.get_executor(), dns);
};

TEST_F(ConnectProxyTest, TunnelsCarryTlsEndToEndToTheSitesBoundAddress) {
  auto answer = connectTo(std::string(testworld::kSiteHost) + ":443");
  ASSERT_EQ(answer.status, 200u);
  ssl::context tls(ssl::context::tls_client);
  tls.load_verify_file(world.caFile().string());
  ssl::stream<tcp::socket&> secured(*answer.socket, tls);
  SSL_set_tlsext_host_name(secured.native_handle(), testworld::kSiteHost);
  secured.set_verify_mode(ssl::verify_peer);
  secured.set_verify_callback(ssl::host_name_verification(testworld::kSiteHost));
  auto reply = runSync(context, [](ssl::stream<tcp::socket&>& s) -> asio::awaitable<std::string> {
    co_await s.async_handshake(ssl::stream_base::client, asio::use_awaitable);
    std::string request =
        "GET /api/ping HTTP/1.1\r\nHost: www.kivsite.test\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(request), asio::use_awaitable);
    std::string body;
    co_await asio::async_read(s, asio::dynamic_buffer(body), kAsTuple);
    co_return body;
  }(secured));
  EXPECT_NE(reply.find("200 OK"), std::string::npos);
  EXPECT_NE(reply.find(R"("sni":"www.kivsite.test")"), std::string::npos) << reply;
  ASSERT_FALSE(world.site().seenRequests().empty());
  EXPECT_EQ(world.site().seenRequests().back().localAddress, world.siteAddress());
}

TEST_F(ConnectProxyTest, EachHostIsDialledWhereTheShellsOwnClientWouldDialIt) {
  EchoServer bound(context, "127.0.0.61");
  EchoServer subdomainTarget(context, "127.0.0.62");
  EchoServer dohOnly(context, "127.0.0.63");
  bind("bound.kivproxy.test", "127.0.0.61");
  bind("kivsub.test", "127.0.0.62");
  addToZone("cdn.kivhidden.test", "127.0.0.63");
  struct Case {
    std::string host;
    EchoServer& server;
  } cases[] = {
      {"bound.kivproxy.test", bound},
      {"live.kivsub.test", subdomainTarget},
      {"cdn.kivhidden.test", dohOnly},
      {"127.0.0.61", bound},  // a literal that a binding names
  };
  for (auto& c : cases) {
    int before = *c.server.accepted;
    auto answer = connectTo(c.host + ":" + std::to_string(c.server.port()));
    ASSERT_EQ(answer.status, 200u) << c.host;
    EXPECT_EQ(roundTrip(*answer.socket, "hello " + c.host), "hello " + c.host);
    EXPECT_EQ(*c.server.accepted, before + 1) << c.host;
  }
}

TEST_F(ConnectProxyTest, RefusesWhatIsNotABrowsersProxyRequestWithAClearStatusAndALogLine) {
  EchoServer unbound(context, "127.0.0.64");
  auto port = std::to_string(unbound.port());
  struct Case {
    std::string head;
    unsigned status;
    std::string logged;
  } cases[] = {
      {"hello there\r\n\r\n", 400, "malformed request"},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "not a plain-HTTP request in absolute form"},
      {"GET https://www.kivsite.test/ HTTP/1.1\r\n\r\n", 400,
       "not a plain-HTTP request in absolute form"},
      {"TRACE http://www.kivsite.test/ HTTP/1.1\r\n\r\n", 405, "method not forwarded: TRACE"},
      {"CONNECT www.kivsite.test HTTP/1.1\r\n\r\n", 400, "CONNECT without a port"},
      {"CONNECT www.kivsite.test:0 HTTP/1.1\r\n\r\n", 400, "CONNECT with a bad port"},
      {"CONNECT a,b.test:443 HTTP/1.1\r\n\r\n", 400, "CONNECT to a bad host"},
      {"CONNECT 127.0.0.64:" + port + " HTTP/1.1\r\n\r\n", 403,
       "127.0.0.64:" + port + ": a local address nobody bound"},
      {"CONNECT localhost:" + port + " HTTP/1.1\r\n\r\n", 403,
       "localhost:" + port + ": a local address nobody bound"},
      {"CONNECT [::1]:" + port + " HTTP/1.1\r\n\r\n", 403,
       "::1:" + port + ": a local address nobody bound"},
      {"CONNECT 169.254.1.1:80 HTTP/1.1\r\n\r\n", 403,
       "169.254.1.1:80: a local address nobody bound"},
      {"CONNECT x.test:443 HTTP/1.1\r\nX-Pad: " + std::string(20000, 'a') + "\r\n\r\n", 431,
       "head too large"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ask(c.head).status, c.status) << c.head.substr(0, 60);
    EXPECT_TRUE(log.has("[kiv-proxy] answered " + std::to_string(c.status) + ": " + c.logged))
        << c.logged;
  }
  EXPECT_EQ(*unbound.accepted, 0);
}

// Past DoH's head start the system resolver may know the host first; a local
// address it gives is still nobody's binding, and stays out.
TEST_F(ConnectProxyTest, ALocalAddressStaysOutWhenTheSystemResolverAnswersBeforeASlowDoh) {
  EchoServer local(context, "127.0.0.1");
  for (auto* doh : {&world.doh1(), &world.doh2()})
    doh->setBehavior("localhost", testworld::NameBehavior{.silent = true});
  auto authority = "localhost:" + std::to_string(local.port());
  EXPECT_EQ(connectTo(authority).status, 403);
  EXPECT_TRUE(log.has("[kiv-proxy] answered 403: " + authority + ": a local address nobody bound"));
  EXPECT_EQ(*local.accepted, 0);
}

TEST_F(ConnectProxyTest, AHeadNotFinishedInTimeIsAnsweredWith408) {
  Clock::freeze();
  auto socket = std::make_unique<tcp::socket>(context);
  socket->connect({asio::ip::address_v4::loopback(), *proxy->port()});
  asio::write(*socket, asio::buffer(std::string("CONNECT www.kivsite.test:443 HTTP/1.1\r\n")));
  test::runFor(context, std::chrono::milliseconds(50));
  Clock::advance(KivConnectProxy::kHeadTimeout + std::chrono::seconds(1));
  std::string answer;
  bool done = false;
  asio::async_read_until(*socket, asio::dynamic_buffer(answer), "\r\n\r\n",
                         [&](boost::system::error_code, std::size_t) { done = true; });
  runUntil(context, [&] { return done; });
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 408");
  EXPECT_TRUE(log.has("[kiv-proxy] answered 408: head not sent in time"));
}

TEST_F(ConnectProxyTest, APlainHttpRequestGoesOnInOriginFormWithoutTheProxysFields) {
  auto server = testworld::HttpsServer::start(
      context.get_executor(), "127.0.0.65", 0, nullptr,
      [](const testworld::ServerRequest& request,
         const testworld::SeenRequest&) -> asio::awaitable<testworld::ServerResponse> {
        std::string fields;
        for (const auto& field : request) fields += std::string(field.name_string()) + "|";
        co_return testworld::textResponse(request, boost::beast::http::status::ok, "text/plain",
                                          std::string(request.target()) + " " + fields);
      });
  bind("plain.kivproxy.test", "127.0.0.65");
  auto port = std::to_string(server->port());
  auto answer = runSync(context, [&]() -> asio::awaitable<std::string> {
    tcp::socket socket(context);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), *proxy->port()},
                                  asio::use_awaitable);
    std::string head = "POST http://plain.kivproxy.test:" + port +
                       "/upload?x=1 HTTP/1.1\r\nHost: plain.kivproxy.test:" + port +
                       "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic eDp5\r\n"
                       "Content-Length: 5\r\n\r\nhello";
    co_await asio::async_write(socket, asio::buffer(head), asio::use_awaitable);
    std::string reply;
    co_await asio::async_read(socket, asio::dynamic_buffer(reply), kAsTuple);
    co_return reply;
  }());
  EXPECT_NE(answer.find("HTTP/1.1 200"), std::string::npos) << answer;
  EXPECT_NE(answer.find("/upload?x=1 Host|Content-Length|Connection|"), std::string::npos)
      << answer;
  ASSERT_EQ(server->seenRequests().size(), 1u);
  EXPECT_EQ(server->seenRequests()[0].body, "hello");
}

TEST_F(ConnectProxyTest, ThousandsOfTunnelsLeaveNothingBehind) {
  EchoServer server(context, "127.0.0.66");
  bind("many.kivproxy.test", "127.0.0.66");
  auto authority = "many.kivproxy.test:" + std::to_string(server.port());
  // One round first, so that what the loop sets up once is in place before counting.
  connectTo(authority);
  test::runUntilIdle(context);
  auto descriptors = openDescriptors();
  for (int i = 0; i < 1000; ++i) {
    auto answer = connectTo(authority);
    ASSERT_EQ(answer.status, 200u);
    ASSERT_EQ(roundTrip(*answer.socket, "x"), "x");
  }
  runUntil(context, [&] { return proxy->openTunnels() == 0; });
  EXPECT_EQ(*server.accepted, 1001);
  EXPECT_LE(openDescriptors(), descriptors);
}

TEST_F(ConnectProxyTest, OnlyTunnelsToAStoredAddressEndWhenAnAnswerOfThisRunMovesIt) {
  EchoServer stored(context, "127.0.0.67");
  EchoServer answered(context, "127.0.0.68");
  // The bootstrap's background refresh lands first, so that it does not apply its answer midway.
  test::runFor(context, std::chrono::milliseconds(300));
  auto& access = *dns->kivAccess.get();
  auto port = std::to_string(stored.port());
  access._apply(testworld::kSiteHost, "127.0.0.67", 60, 60, true, false);
  auto onStored = connectTo(std::string(testworld::kSiteHost) + ":" + port);
  ASSERT_EQ(onStored.status, 200u);
  access._apply(testworld::kSiteHost, "127.0.0.68", 60, 60, false, false);
  proxy->closeTunnelsToStoredAddresses();
  std::string rest;
  boost::system::error_code ec;
  asio::read(*onStored.socket, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(log.has(
      "[kiv-proxy] closing the tunnel to www.kivsite.test at the stored address 127.0.0.67"));

  auto onAnswer =
      connectTo(std::string(testworld::kSiteHost) + ":" + std::to_string(answered.port()));
  ASSERT_EQ(onAnswer.status, 200u);
  EXPECT_EQ(*answered.accepted, 1);
  access._apply(testworld::kSiteHost, "127.0.0.67", 60, 60, false, false);
  proxy->closeTunnelsToStoredAddresses();
  EXPECT_EQ(roundTrip(*onAnswer.socket, "still here"), "still here");
}

TEST(ProxyRequest, ReadsTheAuthorityOfAConnectAndKeepsTheHostsCaseOut) {
  struct Case {
    std::string head;
    std::string host;
    unsigned short port;
  } cases[] = {
      {"CONNECT WWW.Example.TEST:443 HTTP/1.1\r\n\r\n", "www.example.test", 443},
      {"CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: x\r\n\r\n", "2001:db8::1", 8443},
      {"CONNECT 10.1.2.3:80 HTTP/1.0\r\n\r\n", "10.1.2.3", 80},
  };
  for (const auto& c : cases) {
    auto read = parseProxyRequest(c.head);
    ASSERT_TRUE(std::holds_alternative<ProxyRequest>(read)) << c.head;
    const auto& request = std::get<ProxyRequest>(read);
    EXPECT_TRUE(request.tunnel);
    EXPECT_EQ(request.host, c.host);
    EXPECT_EQ(request.port, c.port);
  }
}

TEST(ProxyRequest, AForwardedRequestGetsAHostAndCloseButNoHopFields) {
  auto read = parseProxyRequest(
      "GET http://img.example.test/a.png?x=1 HTTP/1.1\r\nProxy-Connection: "
      "keep-alive\r\nConnection: keep-alive\r\n"
      "Keep-Alive: 5\r\nAccept: image/*\r\n\r\n");
  ASSERT_TRUE(std::holds_alternative<ProxyRequest>(read));
  const auto& request = std::get<ProxyRequest>(read);
  EXPECT_FALSE(request.tunnel);
  EXPECT_EQ(request.port, 80);
  EXPECT_EQ(request.forwardedHead,
            "GET /a.png?x=1 HTTP/1.1\r\nAccept: image/*\r\nHost: img.example.test\r\nConnection: "
            "close\r\n\r\n");
}

}  // namespace
}  // namespace kiv
