/*
 * Exercises the HTTP client against a local HTTPS server with its own test CA, covering connection
 * reuse, connections opened ahead, time limits, redirects, content codings and certificate trust.
 * The server runs on its own runner while the client lives on the fixture's io_context, which
 * moves only when a test drives it, so a test decides when the client sees an event. Server and
 * test meet through atomic gates: a request stays held at the server until the test opens its
 * gate. Tests of time limits freeze the Clock and advance it by hand, usually after waiting for
 * the server to have seen the request. The server's record of requests then shows what really went
 * over the wire, which the client's result alone cannot.
 */
#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/tls_context.hpp"
#include "site_flow.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "world.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using testworld::ServerRequest;
using testworld::ServerResponse;
using testworld::http::status;

// A small HTTPS site on 127.0.0.50 with a few paths.
class HttpClientTest : public ::testing::Test {
 protected:
  // The certificate must exist before the server starts, because the server is given its address.
  // It names both site.test and the bare IP address, so URLs with either pass the name check while
  // any other name fails it.
  HttpClientTest() {
    certificate = ca.issue({"site.test"}, {"127.0.0.50"});
    runner.start();
    // Port 0 lets the system pick a free port, so tests must build their URLs from server->port().
    server = testworld::HttpsServer::start(
        runner.executor(), "127.0.0.50", 0, &certificate,
        [this](const ServerRequest& r, const testworld::SeenRequest&) { return handle(r); });
    caFile = temp / "ca.pem";
    ca.writeCertificate(caFile);
  }
  // The server stops first, while the runner that executes its coroutines is still running.
  ~HttpClientTest() override {
    server->stop();
    runner.stop();
  }

  // Answers by path, on the runner rather than on the test's io_context. Any path without a rule
  // of its own gets "page " and its target, so a body shows which request it answers.
  boost::asio::awaitable<ServerResponse> handle(const ServerRequest& request) {
    std::string target(request.target());
    if (target == "/redirect") {
      auto response = testworld::textResponse(request, status::found, "text/plain", "");
      response.set("Location", "/landing?from=redirect");
      co_return response;
    }
    // The second hop goes to a host that a test's chooser sends to an address where nothing
    // listens, so the first hop is answered and the next one cannot connect.
    if (target == "/redirect-refused") {
      auto response = testworld::textResponse(request, status::found, "text/plain", "");
      response.set("Location", "https://refused.test:" + std::to_string(server->port()) + "/x");
      co_return response;
    }
    if (target == "/drop") throw std::runtime_error("the server drops the connection unanswered");
    // Held until the test opens the gate of that name.
    if (auto gate = gates.find(target); gate != gates.end()) {
      // The gate is polled because the test opens it from outside the runner. The pause is a real
      // steady_timer, so a frozen Clock does not stop the polling.
      while (!gate->second->load()) {
        boost::asio::steady_timer pause(runner.executor(), 2ms);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    }
    // The flow text in the codings `as` names, applied in their order; `cut` drops its last bytes.
    if (target.rfind("/coded?as=", 0) == 0) {
      // The prefix is 10 characters long. For "/coded?as=gzip&cut" the '&' is at 14, so 4
      // characters, "gzip", are taken. Without an '&', find gives npos and substr simply stops at
      // the end of the string.
      auto codings = target.substr(10, target.find('&') - 10);
      auto response =
          testworld::textResponse(request, status::ok, "text/plain", testworld::flowText(100000));
      std::string named;
      // For "gzip+br" the first round takes 0 to 4, "gzip", and the second starts at 5 and takes
      // "br"; start is then 8, past the size of 7, and the loop ends. The body is gzipped first
      // and the header reads "gzip, br", so a client has to undo the codings from the last to the
      // first.
      for (std::size_t start = 0; start < codings.size();) {
        auto end = std::min(codings.find('+', start), codings.size());
        auto coding = codings.substr(start, end - start);
        response.body() = testworld::encodeBody(coding, response.body());
        named += (named.empty() ? "" : ", ") + coding;
        start = end + 1;
      }
      // Gzip ends in an 8-byte trailer, so cutting 9 bytes also reaches into the compressed data
      // itself.
      if (target.find("&cut") != std::string::npos)
        response.body().resize(response.body().size() - 9);
      response.set("Content-Encoding", named);
      // The length is set after the coding and the cut, so the HTTP message is complete as sent
      // and a cut body can fail only in the decoding.
      response.prepare_payload();
      co_return response;
    }
    if (target == "/echo") {
      co_return testworld::textResponse(
          request, status::ok, "text/plain",
          std::string(request.method_string()) + " " + request.body());
    }
    co_return testworld::textResponse(request, status::ok, "text/plain", "page " + target);
  }

  // Makes a client that trusts the test CA. Without a chooser the tests use URLs with the server's
  // IP address; those that use a host name pass a chooser, so that the name need not resolve.
  std::shared_ptr<HttpClient> makeClient(DialTargetChooser chooser = {}) {
    HttpClientOptions options;
    options.tls = makeClientTlsContext(caFile.string());
    options.chooseDialTarget = std::move(chooser);
    options.idleTimeout = 30s;
    return HttpClient::create(context.get_executor(), std::move(options));
  }

  // Runs the io_context until the answer is in. A request held at a gate must be spawned instead,
  // since the test could not open the gate while blocked here.
  HttpResult get(HttpClient& client, const std::string& url) {
    HttpRequest request;
    request.url = url;
    return test::runSync(context, client.send(request));
  }

  std::string base() const { return "https://127.0.0.50:" + std::to_string(server->port()); }

  // Gates the server holds answers at; made before the server meets them.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> gates;

  // Opens a connection ahead of a GET of `url`, then sends the GET: once the
  // opening has finished, or while it is still under way. Gives both outcomes.
  std::pair<std::optional<std::string>, HttpResult> preconnectThenGet(
      std::shared_ptr<HttpClient> client, const std::string& url, bool waitForOpening) {
    // Shared, because a detached opening may write its outcome after this function has returned.
    // The starting text tells an opening that has not reported yet from one that succeeded, which
    // gives nullopt.
    auto ahead = std::make_shared<std::optional<std::string>>("not finished");
    auto work = [&]() -> boost::asio::awaitable<HttpResult> {
      // The lambda captures nothing and takes its arguments by value, so they are kept in the
      // coroutine's own frame. A detached run may outlive the lambda, and captures would then
      // dangle.
      auto open =
          [](std::shared_ptr<HttpClient> client, std::string url,
             std::shared_ptr<std::optional<std::string>> ahead) -> boost::asio::awaitable<void> {
        *ahead = co_await client->preconnect(url);
      };
      if (waitForOpening) {
        co_await open(client, url, ahead);
        // Meanwhile what the server sends once the handshake is done (TLS 1.3's session tickets)
        // arrives.
        boost::asio::steady_timer settle(context, 50ms);
        co_await settle.async_wait(boost::asio::use_awaitable);
      } else {
        boost::asio::co_spawn(context, open(client, url, ahead), boost::asio::detached);
        // One turn of the loop: the opening starts dialling, and is under way.
        co_await boost::asio::post(context, boost::asio::use_awaitable);
      }
      // A named request: GCC 12 loses brace-initialised temporaries across a co_await.
      HttpRequest request{"GET", url};
      co_return co_await client->send(std::move(request));
    };
    auto result = test::runSync(context, work());
    return {*ahead, std::move(result)};
  }

  // Counts exact matches of the target, query included. A request the client repeats is counted
  // once for each time it reached the server.
  int seen(const std::string& target) const {
    int count = 0;
    for (const auto& request : server->seenRequests()) count += request.target == target;
    return count;
  }

  // Members are destroyed in reverse order, so the certificate, whose address the server holds,
  // outlives the server, and the runner outlives it too.
  test::TempDir temp;
  testworld::TestCa ca;
  testworld::IssuedCertificate certificate;
  IoRunner runner;
  std::shared_ptr<testworld::HttpsServer> server;
  std::filesystem::path caFile;
  // The client's loop has no thread of its own: nothing in the client advances unless a test runs
  // this context.
  boost::asio::io_context context;
};

TEST_F(HttpClientTest, KeptAliveConnectionServesTheNextRequest) {
  auto client = makeClient();
  auto first = get(*client, base() + "/a");
  auto second = get(*client, base() + "/b");
  ASSERT_TRUE(first.ok()) << first.error;
  ASSERT_TRUE(second.ok()) << second.error;
  EXPECT_EQ(second.response->body, "page /b");
  // Both ends are asked, so a connection that only one side still counts as open would show.
  EXPECT_EQ(client->openConnectionCount(), 1u);
  EXPECT_EQ(server->openConnections(), 1u);
}

TEST_F(HttpClientTest, TheFirstRequestGoesOverTheConnectionOpenedAheadOfIt) {
  // The server numbers its connections from 1 across both rounds, so the first round's request
  // must come on connection 1 and the second round's on connection 2.
  int accepted = 0;
  for (bool waitForOpening : {true, false}) {
    auto client = makeClient();
    // The flag becomes part of the path, "/a1" and then "/a0", so the search through the server's
    // record finds only this round's request.
    auto target = "/a" + std::to_string(waitForOpening);
    auto [ahead, result] = preconnectThenGet(client, base() + target, waitForOpening);
    EXPECT_EQ(ahead, std::nullopt) << waitForOpening;
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.response->body, "page " + target);
    // The server's own count: the request came on the one connection opened for it,
    // even though the server's session tickets were left unread on it until then.
    ++accepted;
    for (const auto& request : server->seenRequests()) {
      if (request.target == target) {
        EXPECT_EQ(request.connection, accepted) << waitForOpening;
      }
    }
    // A second connection would be left idle in the pool beside the first.
    EXPECT_EQ(client->openConnectionCount(), 1u) << waitForOpening;
    // Nothing is opened ahead twice: the origin has its connection.
    EXPECT_EQ(test::runSync(context, client->preconnect(base() + "/b")), std::nullopt);
    EXPECT_EQ(client->openConnectionCount(), 1u) << waitForOpening;
  }
}

TEST_F(HttpClientTest, AConnectionThatCouldNotBeOpenedAheadHoldsUpNoRequest) {
  auto client = makeClient();
  // The URL is built while the server is up; after the stop its port refuses connections.
  auto url = base() + "/a";
  server->stop();
  // The request is sent while the opening is still under way, so it depends on an attempt that is
  // about to fail. It must then end with an error of its own rather than wait on.
  auto [ahead, result] = preconnectThenGet(client, url, false);
  ASSERT_TRUE(ahead.has_value());
  EXPECT_NE(*ahead, "not finished");
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(client->openConnectionCount(), 0u);
  EXPECT_EQ(test::runSync(context, client->preconnect("ftp://127.0.0.50/")),
            "invalid URL: ftp://127.0.0.50/");
}

TEST_F(HttpClientTest, ARequestWaitingForAConnectionOpenedAheadKeepsItsTimeLimit) {
  // With the Clock frozen, the request's limit can run out only through the advance below, however
  // slow the machine is.
  Clock::freeze();
  // Takes connections into its backlog and never answers: the opening hangs in its handshake.
  boost::asio::ip::tcp::acceptor silent(context, {boost::asio::ip::make_address("127.0.0.50"), 0});
  auto url = "https://127.0.0.50:" + std::to_string(silent.local_endpoint().port()) + "/a";
  auto client = makeClient();
  // The opening gets going first and the loop is run until idle, so the request sent afterwards
  // finds a connection to its origin already under way and waits for it.
  boost::asio::co_spawn(context, client->preconnect(url), boost::asio::detached);
  test::runUntilIdle(context);
  HttpRequest request{"GET", url};
  request.timeout = 2s;
  std::optional<HttpResult> result;
  boost::asio::co_spawn(context, client->send(request),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  test::runUntilIdle(context);
  EXPECT_FALSE(result.has_value()) << "the request waits for the connection being opened";
  Clock::advance(2s);
  test::runUntil(context, [&] { return result.has_value(); });
  EXPECT_EQ(result->error, "timed out after 2000 ms");
  EXPECT_EQ(result->failure, HttpFailure::timedOut);
}

TEST_F(HttpClientTest, AConnectionTheServerClosedWhileIdleIsNotWrittenTo) {
  auto client = makeClient();
  ASSERT_TRUE(get(*client, base() + "/a").ok());
  // Stopping the server ends the connection the client keeps idle. The new server takes the same
  // port, so the origin is unchanged and the client has to notice for itself that its kept
  // connection is dead.
  server->stop();
  server = testworld::HttpsServer::start(
      runner.executor(), "127.0.0.50", server->port(), &certificate,
      [this](const ServerRequest& r, const testworld::SeenRequest&) { return handle(r); });
  // A POST may not be repeated, so the closed connection must be seen before anything is written.
  HttpRequest post{"POST", base() + "/echo", {}, "once"};
  auto again = test::runSync(context, client->send(post));
  ASSERT_TRUE(again.ok()) << again.error;
  EXPECT_EQ(again.response->body, "POST once");
  // The new server has its own record, so a count of 1 means that the POST arrived there exactly
  // once.
  EXPECT_EQ(seen("/echo"), 1);
}

// A caller may safely repeat a request that is not idempotent only if it never went out, so
// requestWritten must be right for each way of failing.
TEST_F(HttpClientTest, SaysWhetherTheRequestWentOut) {
  Clock::freeze();
  // Sends refused.test to an address without a listener and every other name to the server.
  // other.test therefore gets as far as the TLS handshake, where its name is not in the
  // certificate.
  auto client = makeClient([](const Url& url) -> boost::asio::awaitable<std::string> {
    co_return url.host == "refused.test" ? "127.0.0.51" : "127.0.0.50";
  });
  auto port = ":" + std::to_string(server->port());
  // written is about the exchange as a whole: it stays true when an earlier hop went out and a
  // later one could not connect.
  struct Case {
    std::string url;
    bool answered;
    bool written;
  };
  const Case cases[] = {
      {"https://site.test" + port + "/a", true, true},
      {"https://refused.test" + port + "/a", false, false},  // nothing listens there
      {"https://other.test" + port + "/a", false, false},    // the certificate is refused
      {"https://site.test" + port + "/drop", false, true},
      {"https://site.test" + port + "/redirect-refused", false, true},  // its first hop went out
  };
  for (const auto& c : cases) {
    HttpRequest request{"POST", c.url, {}, "body"};
    auto result = test::runSync(context, client->send(request));
    EXPECT_EQ(result.ok(), c.answered) << c.url << " " << result.error;
    EXPECT_EQ(result.requestWritten, c.written) << c.url;
  }
  // Held at the server until the time-out has run: its answer cannot race it.
  gates["/held"] = std::make_shared<std::atomic<bool>>(false);
  HttpRequest slow{"POST", base() + "/held", {}, "body", 2s};
  std::optional<HttpResult> result;
  boost::asio::co_spawn(context, client->send(slow),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  // The clock moves only once the server has the request, so the time-out certainly falls after
  // the writing.
  test::runUntil(context, [&] { return seen("/held") == 1; });
  Clock::advance(2s);
  test::runUntil(context, [&] { return result.has_value(); });
  // Opening the gate lets the server's coroutine leave its polling loop, now that the answer can
  // no longer affect the result.
  gates["/held"]->store(true);
  EXPECT_FALSE(result->ok());
  EXPECT_TRUE(result->requestWritten)
      << "a request that timed out after going out may have been acted on";
}

TEST_F(HttpClientTest, ARequestLostOnAKeptAliveConnectionIsRepeatedOnlyWhenThatIsHarmless) {
  // The number is how often the server sees the request: 2 means it was lost on the kept
  // connection and tried once more. The repeat is dropped too, so the result fails either way. PUT
  // and DELETE are not repeated either, although HTTP calls them idempotent.
  const std::pair<const char*, int> cases[] = {{"GET", 2}, {"HEAD", 2},  {"POST", 1},
                                               {"PUT", 1}, {"PATCH", 1}, {"DELETE", 1}};
  for (const auto& [method, reached] : cases) {
    auto client = makeClient();
    // This first exchange leaves a kept-alive connection behind, which the request under test then
    // goes out on.
    ASSERT_TRUE(get(*client, base() + "/a").ok());
    // The server's record grows over all the rounds, so each round counts only what it added.
    int before = seen("/drop");
    HttpRequest request{method, base() + "/drop"};
    auto result = test::runSync(context, client->send(request));
    EXPECT_FALSE(result.ok()) << method;
    EXPECT_TRUE(result.requestWritten) << method;
    EXPECT_EQ(seen("/drop") - before, reached) << method;
  }
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalUrl) {
  auto client = makeClient();
  auto result = get(*client, base() + "/redirect");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->body, "page /landing?from=redirect");
  // The Location header held only a path, so the client has to resolve it against the URL it asked
  // for.
  EXPECT_EQ(result.response->url, base() + "/landing?from=redirect");
}

TEST_F(HttpClientTest, ARedirectedPostBecomesAGetWithoutItsBodyOrItsType) {
  auto client = makeClient();
  HttpRequest request;
  request.method = "POST";
  request.url = base() + "/redirect";
  request.headers = {{"Content-Type", "application/json"}, {"X-Kept", "1"}};
  request.body = "{\"a\":1}";
  auto result = test::runSync(context, client->send(request));
  ASSERT_TRUE(result.ok()) << result.error;
  // The record holds both hops, the POST first; the last entry is the request that followed the
  // redirect.
  auto landing = server->seenRequests().back();
  EXPECT_EQ(landing.target, "/landing?from=redirect");
  EXPECT_EQ(landing.method, "GET");
  EXPECT_EQ(landing.body, "");
  EXPECT_EQ(landing.contentType, "");
}

// The site may answer in any coding a browser offers; callers get the text.
TEST_F(HttpClientTest, OffersTheBrowsersCodingsAndDecodesEachOne) {
  auto client =
      makeClient([](const Url&) -> boost::asio::awaitable<std::string> { co_return "127.0.0.50"; });
  // Hides the fixture's get: this one takes the codings and goes by host name through the chooser.
  auto get = [&](std::string query, HeaderList headers = {}) {
    HttpRequest request{
        "GET", "https://site.test:" + std::to_string(server->port()) + "/coded?as=" + query,
        std::move(headers)};
    return test::runSync(context, client->send(request));
  };
  // The last entry stacks two codings, which checks that they are undone in reverse order.
  for (const char* codings : {"gzip", "deflate", "br", "zstd", "gzip+br"}) {
    auto result = get(codings);
    ASSERT_TRUE(result.ok()) << codings << ": " << result.error;
    // Comparing inside EXPECT_TRUE keeps a failure from printing two bodies of 100,000 bytes.
    EXPECT_TRUE(result.response->body == testworld::flowText(100000)) << codings;
    EXPECT_FALSE(result.response->header("Content-Encoding")) << codings;
    EXPECT_FALSE(result.response->header("Content-Length"))
        << codings << ": it described the coded body";
    EXPECT_EQ(server->seenRequests().back().acceptEncoding, "gzip, deflate, br, zstd");
  }
  auto cut = get("gzip&cut");
  EXPECT_FALSE(cut.ok());
  EXPECT_EQ(cut.error, "content not decodable: gzip");
  EXPECT_EQ(cut.failure, HttpFailure::undecodable);
  // The server answers in zstd whatever was offered, so this also shows that decoding follows the
  // answer's header and not the caller's offer.
  auto own = get("zstd", {{"Accept-Encoding", "identity"}});
  ASSERT_TRUE(own.ok()) << "the caller's own offer goes out instead";
  EXPECT_EQ(server->seenRequests().back().acceptEncoding, "identity");
}

// A few kilobytes may hold gigabytes: the decoded body keeps to the client's body limit.
TEST_F(HttpClientTest, ADecodedBodyKeepsToTheBodyLimit) {
  HttpClientOptions options;
  options.tls = makeClientTlsContext(caFile.string());
  options.chooseDialTarget = [](const Url&) -> boost::asio::awaitable<std::string> {
    co_return "127.0.0.50";
  };
  options.bodyLimit = 50000;  // the text decodes to 100,000 bytes
  auto client = HttpClient::create(context.get_executor(), std::move(options));
  for (const char* coding : {"gzip", "br", "zstd"}) {
    HttpRequest request{
        "GET", "https://site.test:" + std::to_string(server->port()) + "/coded?as=" + coding};
    auto result = test::runSync(context, client->send(request));
    // Passing the limit is reported just like a damaged body, so callers cannot tell the two apart
    // by the failure kind.
    EXPECT_FALSE(result.ok()) << coding;
    EXPECT_EQ(result.error, std::string("content not decodable: ") + coding);
    EXPECT_EQ(result.failure, HttpFailure::undecodable);
  }
}

TEST_F(HttpClientTest, SendsMethodBodyAndHostHeader) {
  auto client =
      makeClient([](const Url&) -> boost::asio::awaitable<std::string> { co_return "127.0.0.50"; });
  HttpRequest request;
  request.method = "POST";
  request.url = "https://site.test:" + std::to_string(server->port()) + "/echo";
  request.body = "{\"a\":1}";
  request.headers = {{"Content-Type", "application/json"}};
  auto result = test::runSync(context, client->send(request));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->body, "POST {\"a\":1}");
  auto seen = server->seenRequests().back();
  // The Host header carries the port because it is not the default one, while the TLS server name
  // is the bare host. Both come from the URL, not from the address that was dialled.
  EXPECT_EQ(seen.host, "site.test:" + std::to_string(server->port()));
  EXPECT_EQ(seen.serverName, "site.test");
}

TEST_F(HttpClientTest, TimeoutFailsTheRequestAndClosesItsConnection) {
  Clock::freeze();
  // The gate must be in place before the request arrives, or the server would answer at once.
  gates["/held"] = std::make_shared<std::atomic<bool>>(false);
  auto client = makeClient();
  HttpRequest request;
  request.url = base() + "/held";
  request.timeout = 2s;
  std::optional<HttpResult> result;
  boost::asio::co_spawn(context, client->send(request),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  test::runUntil(context, [&] { return server->seenRequests().size() == 1; });
  Clock::advance(2s);
  test::runUntil(context, [&] { return result.has_value(); });
  gates["/held"]->store(true);
  EXPECT_FALSE(result->ok());
  EXPECT_EQ(result->error, "timed out after 2000 ms");
  EXPECT_EQ(result->failure, HttpFailure::timedOut);
  // The connection still has an answer on its way. Kept in the pool, it could hand that late
  // answer to the next request.
  EXPECT_EQ(client->openConnectionCount(), 0u);
}

// An answer that keeps coming is not cut however long it takes; only silence counts.
TEST_F(HttpClientTest, AReceiveTimeOutCountsSilenceNotTheWholeExchange) {
  Clock::freeze();
  constexpr int kChunks = 5;
  // The test raises allowed to release a chunk, and the server raises sent once it has written it.
  // Both are shared because the handler stays in the server, which outlives this test's locals.
  auto allowed = std::make_shared<std::atomic<int>>(0);
  auto sent = std::make_shared<std::atomic<int>>(0);
  server->setStreamHandler(
      [this, allowed, sent](testworld::TlsSocket& socket, const ServerRequest& request,
                            const testworld::SeenRequest&) -> boost::asio::awaitable<bool> {
        if (request.target() != "/trickle") co_return false;
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n";
        co_await boost::asio::async_write(socket, boost::asio::buffer(head),
                                          boost::asio::use_awaitable);
        // Steps 1 to 5 send data; step 6 sends the empty chunk that ends a chunked body.
        for (int chunk = 1; chunk <= kChunks + 1; ++chunk) {
          while (allowed->load() < chunk) {
            boost::asio::steady_timer pause(runner.executor(), 2ms);
            co_await pause.async_wait(boost::asio::use_awaitable);
          }
          // A chunk's size is written in hexadecimal: 400 is 1024 bytes.
          std::string piece =
              chunk <= kChunks ? "400\r\n" + std::string(1024, 'x') + "\r\n" : "0\r\n\r\n";
          co_await boost::asio::async_write(socket, boost::asio::buffer(piece),
                                            boost::asio::use_awaitable);
          sent->store(chunk);
        }
        co_return true;
      });
  auto client = makeClient();
  HttpRequest request;
  request.url = base() + "/trickle";
  request.timeout = 2s;
  std::optional<HttpResult> result;
  boost::asio::co_spawn(context, client->send(request),
                        [&](std::exception_ptr, HttpResult r) { result = r; });
  // Each round waits for the chunk to be written and taken in before moving the clock by 1.5 s. A
  // limit counted from the start of the request would run out in the second round, at 3 s; one
  // restarted by each chunk never reaches 2 s.
  for (int chunk = 1; chunk <= kChunks; ++chunk) {
    allowed->store(chunk);
    test::runUntil(context, [&] { return sent->load() == chunk; });
    test::runFor(context, 30ms);  // the client takes the chunk in
    Clock::advance(1500ms);       // 7.5 s in all, never 2 s without a byte
  }
  // The message is evaluated only if the check fails, which is exactly when result holds a value
  // to read.
  EXPECT_FALSE(result) << result->error;
  allowed->store(kChunks + 1);
  test::runUntil(context, [&] { return result.has_value(); });
  ASSERT_TRUE(result->ok()) << result->error;
  EXPECT_EQ(result->response->body.size(), kChunks * 1024u);
}

// Two slots freed at once go to two waiting requests: the second must not wait
// for the first to finish while a connection of the pool is free.
TEST_F(HttpClientTest, TwoSlotsFreedTogetherWakeTwoWaitingRequests) {
  for (const char* gate : {"/first", "/second", "/waiting"})
    gates[gate] = std::make_shared<std::atomic<bool>>(false);
  HttpClientOptions options;
  options.tls = makeClientTlsContext(caFile.string());
  // With two connections allowed, "/first" and "/second" fill the pool and the two later requests
  // have to queue.
  options.maxConnectionsPerHost = 2;
  auto client = HttpClient::create(context.get_executor(), std::move(options));
  std::map<std::string, std::optional<HttpResult>> results;
  // The target is captured by value because the callback runs after this call has returned;
  // results is captured by reference and must outlive the requests.
  auto send = [&](const std::string& target) {
    HttpRequest request;
    request.url = base() + target;
    boost::asio::co_spawn(
        context, client->send(request),
        [&results, target](std::exception_ptr, HttpResult r) { results[target] = r; });
  };
  auto seen = [&](const std::string& target) {
    auto all = server->seenRequests();
    return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.target == target; });
  };
  send("/first");
  send("/second");
  test::runUntil(context, [&] { return seen("/first") && seen("/second"); });
  // The order matters: "/waiting" queues ahead of "/last". If the two releases woke only one
  // request, "/waiting" would take a slot and stay held at its gate, and "/last" would never be
  // sent although a slot was free.
  send("/waiting");  // held at the server once it gets there
  send("/last");
  test::runFor(context, 50ms);
  gates["/first"]->store(true);
  gates["/second"]->store(true);
  // Both answers are in before the client's loop runs again: their two
  // releases then come in one turn, before the first woken request resumes.
  std::this_thread::sleep_for(100ms);
  // Both slots come free; "/waiting" takes one and stays, "/last" takes the other.
  test::runUntil(
      context, [&] { return results["/last"].has_value(); }, 5s);
  EXPECT_TRUE(results["/last"]->ok()) << results["/last"]->error;
  EXPECT_FALSE(results["/waiting"].has_value());
  // Lets the held request finish, so that its callback runs while results still exists.
  gates["/waiting"]->store(true);
  test::runUntil(context, [&] { return results["/waiting"].has_value(); });
}

TEST_F(HttpClientTest, RefusesACertificateForAnotherName) {
  auto client =
      makeClient([](const Url&) -> boost::asio::awaitable<std::string> { co_return "127.0.0.50"; });
  auto result = get(*client, "https://other.test:" + std::to_string(server->port()) + "/a");
  EXPECT_FALSE(result.ok());
  // The chooser leads to the same server with the same trusted CA, so the name is the only thing
  // that can be refused. A failed handshake counts as a failed connection, since no request was
  // sent.
  EXPECT_NE(result.error.find("TLS handshake with other.test failed"), std::string::npos)
      << result.error;
  EXPECT_EQ(result.failure, HttpFailure::connectFailed);
}

// Clients made together share one context for a CA file; once none holds it, the
// file is read again, so a CA file written since is trusted.
TEST_F(HttpClientTest, ClientsShareTheTrustOfACaFileAndReadItAgainOnceNoneHoldsIt) {
  auto laterFile = temp / "later-ca.pem";
  auto first = makeClientTlsContext(caFile.string());
  // The same pointer comes back only because first is still held.
  EXPECT_EQ(makeClientTlsContext(caFile.string()), first);
  EXPECT_NE(makeClientTlsContext(laterFile.string()), first);

  // The client and its options are local, so their hold on the context ends with the call. That is
  // what lets the second call with the same path read the file afresh.
  auto fetchTrusting = [&](const std::filesystem::path& file) {
    HttpClientOptions options;
    options.tls = makeClientTlsContext(file.string());
    auto client = HttpClient::create(context.get_executor(), std::move(options));
    return get(*client, base() + "/a");
  };
  EXPECT_FALSE(fetchTrusting(laterFile).ok()) << "no CA file there yet";
  ca.writeCertificate(laterFile);
  auto trusted = fetchTrusting(laterFile);
  ASSERT_TRUE(trusted.ok()) << trusted.error;
  EXPECT_EQ(trusted.response->body, "page /a");
}

// The name OpenSSL looks a certificate up by in a folder of roots.
std::string hashedName(const std::filesystem::path& pemFile) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(pemFile.c_str(), "r"), std::fclose);
  std::unique_ptr<X509, void (*)(X509*)> certificate(
      PEM_read_X509(file.get(), nullptr, nullptr, nullptr), X509_free);
  char name[16];
  // The hash is written as eight hexadecimal digits; the suffix counts certificates with the same
  // hash, and .0 is the first.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
  return name;
}

// Sets the variables OpenSSL finds the system's roots by, for one scope.
class RootsFrom {
 public:
  // The environment belongs to the whole process, and OpenSSL may read the files only at a
  // handshake, so the object has to live until the requests under test are done.
  RootsFrom(const std::filesystem::path& folder, const std::filesystem::path& bundle) {
    set(X509_get_default_cert_dir_env(), folder.c_str());
    set(X509_get_default_cert_file_env(), bundle.c_str());
  }
  ~RootsFrom() {
    for (const auto& [name, value] : before_) {
      // A variable that was not set before is removed again, as setting it to an empty value would
      // not restore that state.
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }

 private:
  void set(const char* name, const char* value) {
    const char* was = std::getenv(name);
    // The old value is copied before setenv runs, because setenv may invalidate the pointer that
    // getenv returned.
    before_.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
    setenv(name, value, 1);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

// The system's roots come from their folder, looked up by subject hash, and
// from their bundle, as OpenSSL's defaults (SSL_CERT_DIR, SSL_CERT_FILE) name them.
TEST_F(HttpClientTest, TheSystemsRootsAreFoundInTheirFolderOrTheirBundle) {
  struct Case {
    const char* what;
    std::string nameInFolder;
    bool inBundle;
    bool trusted;
  };
  // In the folder OpenSSL goes by file name alone: the same certificate is found under its hash
  // and overlooked as "test-ca.pem".
  const Case cases[] = {
      {"the CA under its hash in the folder", hashedName(caFile), false, true},
      {"the CA in the folder under another name", "test-ca.pem", false, false},
      {"the CA in the bundle", "", true, true},
      {"the CA nowhere", "", false, false},
  };
  int round = 0;
  for (const auto& c : cases) {
    // A folder of its own for each round, roots1 to roots4, keeps one case's certificate from
    // being found in the next.
    auto folder = temp / ("roots" + std::to_string(++round));
    std::filesystem::create_directories(folder);
    if (!c.nameInFolder.empty()) ca.writeCertificate(folder / c.nameInFolder);
    auto bundle = folder / "bundle.pem";
    std::ofstream(bundle) << "";
    if (c.inBundle) ca.writeCertificate(bundle);
    // Set before the context is made and destroyed after the client, which is declared later, so
    // the variables hold for the whole request.
    RootsFrom roots(folder, bundle);
    HttpClientOptions options;
    options.tls = makeClientTlsContext("");
    auto client = HttpClient::create(context.get_executor(), std::move(options));
    auto result = get(*client, base() + "/a");
    EXPECT_EQ(result.ok(), c.trusted) << c.what << ": " << result.error;
  }
}

// Reading the whole bundle is left to the first handshake that needs it, so a
// bundle written after the context was made is the one that counts.
TEST_F(HttpClientTest, TheRootsBundleIsReadWhenAHandshakeFirstNeedsIt) {
  auto folder = temp / "roots";
  std::filesystem::create_directories(folder);
  auto bundle = folder / "bundle.pem";
  RootsFrom roots(folder, bundle);
  HttpClientOptions options;
  options.tls = makeClientTlsContext("");
  auto client = HttpClient::create(context.get_executor(), std::move(options));
  // The context already exists and no handshake has taken place. Had the bundle been read when the
  // context was made, the CA would be unknown and the request below would fail.
  ca.writeCertificate(bundle);
  auto result = get(*client, base() + "/a");
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.response->body, "page /a");
}

TEST_F(HttpClientTest, NonHttpUrlsAreRejectedUpFront) {
  auto client = makeClient();
  EXPECT_EQ(get(*client, "ftp://127.0.0.50/").error, "invalid URL: ftp://127.0.0.50/");
  EXPECT_EQ(get(*client, "not a url").error, "invalid URL: not a url");
  // The failure kind sets a malformed URL apart from a connection that failed, without a look at
  // the message.
  EXPECT_EQ(get(*client, "not a url").failure, HttpFailure::invalidUrl);
}

}  // namespace
}  // namespace kiv
