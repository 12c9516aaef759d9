// The live match as a viewer gets it: the site's player page in the client, its
// frame playing the CDN's HTTP-FLV stream with mpegts.js, the CDN known only
// through DoH, across moves of the site's and the CDN's addresses.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/kiv_access_endpoint_cache.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "site_server.hpp"
#include "support/log_capture.hpp"
#include "support/web_shell_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::runSync;
using test::runUntil;

constexpr const char* kPlayerPage = "https://www.kivsite.test/player/1/2/3/456";
constexpr const char* kStream = "https://pull-flv.kivcdn.test/live/456.flv";

// An address that takes connections and drops them at once, counting them: a
// site that has gone away, and a witness of whoever still tries it.
struct DeadAddress {
  std::shared_ptr<tcp::acceptor> acceptor;
  std::shared_ptr<int> tried = std::make_shared<int>(0);

  DeadAddress(asio::io_context& context, const std::string& address)
      : acceptor(std::make_shared<tcp::acceptor>(
            context, tcp::endpoint(asio::ip::make_address(address), 443))) {
    asio::co_spawn(context, drop(acceptor, tried), asio::detached);
  }
  ~DeadAddress() { acceptor->close(); }

  static asio::awaitable<void> drop(std::shared_ptr<tcp::acceptor> acceptor,
                                    std::shared_ptr<int> tried) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++*tried;
    }
  }
};

class LiveMatch : public test::WebShell {
 protected:
  // The figures of the player frame's last "player stats" line.
  Json playerStats() const {
    for (auto line = console.rbegin(); line != console.rend(); ++line) {
      if (line->rfind("player stats ", 0) == 0)
        return parseJson(line->substr(13)).value_or(Json::object());
    }
    return Json::object();
  }
  double played() const { return playerStats().value("played", 0.0); }
  bool consoleHas(const std::string& part) const {
    return std::any_of(console.begin(), console.end(),
                       [&](const std::string& line) { return contains(line, part); });
  }

  // Keeps what the web view's frames write to the console, passing it on to the shell too.
  void recordConsole(WebView& webView) {
    auto shellsOwn = webView.onConsoleMessage;
    webView.onConsoleMessage = [this, shellsOwn](ConsoleLevel level, const std::string& text) {
      console.push_back(text);
      if (shellsOwn) shellsOwn(level, text);
    };
  }

  // Opens the match page in the shell's web view and waits for the stream's first frame.
  void watchTheMatch() {
    auto webView = shell->webView();
    recordConsole(*webView);
    runSync(context, webView->loadUrl(kPlayerPage));
    runUntil(
        context, [&] { return consoleHas("player first frame "); }, 20s);
    eval(*webView, "window.__samePage = true");
  }

  // Lets the match play for `span` and gives how much of it was played, as the
  // frame's once-a-second figures tell it: up to a second less than was played.
  double playFor(std::chrono::seconds span) {
    runUntil(context, [&] { return played() > 0; });
    double before = played();
    test::runFor(context, span);
    return played() - before;
  }

  void expectACleanPicture() {
    auto stats = playerStats();
    EXPECT_TRUE(stats["errors"].empty()) << stats.dump();
    EXPECT_LE(stats.value("dropped", 0), stats.value("decoded", 0) / 50) << stats.dump();
  }

  std::vector<std::string> console;
};

TEST_F(LiveMatch, PlaysWithItsCdnKnownOnlyThroughDoh) {
  startAndWaitForTheSite();
  ASSERT_FALSE(lookupBoundIp(dns->hostIpBinding, testworld::kCdnHost));
  EXPECT_EQ(environment->webViewEnvironmentArguments->find("--host-resolver-rules"),
            std::string::npos);
  watchTheMatch();
  EXPECT_GE(playFor(15s), 12.0) << playerStats().dump();
  expectACleanPicture();
  EXPECT_EQ(playerStats().value("url", ""), kStream);
  auto streams = world.cdn().streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().localAddress, world.cdnAddress());
  EXPECT_EQ(streams.back().serverName, testworld::kCdnHost)
      << "TLS end to end, under the CDN's name";
}

// The site's app reaches its match by pushState and mounts the player frame by
// script, giving it no live stream of its own. The shell's push plays it; plain
// Chromium, which has no push, shows the frame without a match: the intended difference.
TEST_F(LiveMatch, AMatchReachedByInPageNavigationGetsThePushAndPlays) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  recordConsole(*webView);
  const std::string link = "document.querySelector('nav a[data-route=\"/player/1/2/3/456\"]')";
  runUntil(context, [&] { return eval(*webView, "!!" + link) == true; });
  eval(*webView, link + ".click(); true");
  runUntil(
      context, [&] { return consoleHas("player first frame "); }, 20s);
  EXPECT_GE(playFor(3s), 2.0);
  EXPECT_EQ(playerStats().value("url", ""), kStream);

  auto plain = start({resolverRules()});
  bool framed = false;
  plain->onConsoleMessage = [&](ConsoleLevel, const std::string& text) {
    framed |= contains(text, "first frame");
  };
  load(*plain, "https://www.kivsite.test/");
  eval(*plain, "document.querySelector('nav a[data-route=\"/player/1/2/3/456\"]').click(); true");
  test::runFor(context, 3s);
  EXPECT_FALSE(framed) << "plain Chromium has no push";
}

// The site moved between two runs: the stored address is dead. Once DoH has
// answered, nothing goes there, and the frame, the chat and the stream play.
TEST_F(LiveMatch, AfterAMoveBetweenRunsNothingGoesToTheStoredAddressOnceDohHasAnswered) {
  test::LogCapture log;
  DeadAddress old(context, "127.0.0.197");
  SharedPrefsKivAccessEndpointCacheStore stored(preferences, "kiv_access_endpoint_v1");
  runSync(context, stored.save(testworld::kSiteHost, "127.0.0.197"));
  runSync(context, dns->warmUpDnsBootstrapFromCache());
  ASSERT_TRUE(dns->kivAccess.get()->addressFromStore);
  environment->startEarly();
  shell->start();
  std::optional<int> triedBeforeTheAnswer;
  dns->kivAccess.get()->onChanged = [&, shellsOwn = dns->kivAccess.get()->onChanged] {
    if (!dns->kivAccess.get()->addressFromStore && !triedBeforeTheAnswer)
      triedBeforeTheAnswer = *old.tried;
    if (shellsOwn) shellsOwn();
  };
  runSync(context, dns->runAliDnsBootstrap());
  runUntil(
      context, [&] { return triedBeforeTheAnswer.has_value(); }, 10s);
  runUntil(
      context, [&] { return dns->shellPageLoaded; }, 20s);
  auto pid = test::chromiumOf(environment->webViewEnvironment)->pid();
  watchTheMatch();
  EXPECT_GE(playFor(5s), 3.5);
  expectACleanPicture();
  EXPECT_EQ(*old.tried, *triedBeforeTheAnswer)
      << "a connection to the stored address after DoH answered";
  EXPECT_EQ(test::chromiumOf(environment->webViewEnvironment)->pid(), pid);
  bool frame = false;
  for (const auto& seen : world.site().seenRequests()) frame |= seen.target == "/player/frame.html";
  EXPECT_TRUE(frame) << "the player frame came from the new address";
  auto chat = eval(*shell->webView(), R"(new Promise(resolve => {
    const ws = new WebSocket('wss://im.kivchat.test/im-api/ws');
    ws.onopen = () => ws.send('hello chat');
    ws.onmessage = (e) => { resolve(e.data); ws.close(); };
    ws.onerror = () => resolve('failed');
  }))");
  EXPECT_EQ(chat, "hello chat");
  auto notes = world.site().notes();
  EXPECT_TRUE(std::any_of(notes.begin(), notes.end(), [](const std::string& note) {
    return note.rfind("ws /im-api/ws", 0) == 0;
  })) << "the chat socket reached the new address";
  EXPECT_EQ(*old.tried, *triedBeforeTheAnswer);
}

TEST_F(LiveMatch, AMovedAddressKeepsTheBrowserThePageAndThePicture) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto pid = test::chromiumOf(environment->webViewEnvironment)->pid();
  watchTheMatch();
  auto reloads = log.count("[kiv] endpoint changed, reload ");

  // The site moves; the stream's own host stays where it is and plays on.
  const std::string moved = "127.0.0.196";
  auto certificate =
      world.ca().issue({testworld::kSiteHost, std::string("*.") + testworld::kSiteHost,
                        testworld::kPlayerHost, testworld::kImHost},
                       {});
  auto site =
      testworld::startSiteServer(world.executor(), moved, 443, certificate, testworld::kSiteHost);
  world.site().stop();
  auto zone = world.defaultZone();
  zone[testworld::kAddressRecord] = {{1, moved, 300}};
  world.setZone(zone);
  dns->kivAccess.get()->_apply(testworld::kSiteHost, moved, 60, 60, false, false);
  EXPECT_GE(playFor(5s), 3.5) << "uninterrupted";
  EXPECT_EQ(playerStats().value("reconnects", -1), 0);

  // The CDN moves too, once its answer has expired: the player's reconnect
  // reaches the new address within three seconds of the old stream's end.
  auto frames = std::count_if(console.begin(), console.end(), [](const std::string& line) {
    return line.rfind("player first frame ", 0) == 0;
  });
  Clock::advance(301s);
  world.moveCdn();
  runUntil(
      context,
      [&] {
        return std::count_if(console.begin(), console.end(), [](const std::string& line) {
                 return line.rfind("player first frame ", 0) == 0;
               }) > frames;
      },
      3s);
  EXPECT_GE(playFor(5s), 3.5);
  auto streams = world.cdn().streams();
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.back().localAddress, world.cdnAddress());

  EXPECT_EQ(test::chromiumOf(environment->webViewEnvironment)->pid(), pid) << "the same browser";
  EXPECT_EQ(eval(*shell->webView(), "window.__samePage === true"), true)
      << "the page was not reloaded";
  EXPECT_EQ(log.count("[kiv] endpoint changed, reload "), reloads);
  EXPECT_EQ(dns->kivAccess.get()->ip, moved);
  site->stop();
}

}  // namespace
}  // namespace kiv
