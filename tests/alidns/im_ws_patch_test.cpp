// The chat socket patch in real headless Chromium. A document-start harness,
// added before the patch, stands in front of the page's own WebSocket
// constructor and records what it is called with; the end-to-end tests run
// through the real loopback proxy to the test world's chat socket, beside the
// browser's own constructor as the plain browser to compare with.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_ws_proxy.hpp"
#include "alidns/webview_im_ws_patch.hpp"
#include "base/text.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"

namespace kiv {
namespace {

using test::runSync;
using Lines = std::vector<std::string>;

constexpr const char* kRecordingHarness = R"JS(
(function () {
  var Native = window.WebSocket;
  window.__made = [];
  function Recording(url, protocols) {
    window.__made.push({ url: String(url), args: arguments.length, protocols: protocols === undefined ? null : protocols });
    return arguments.length > 1 ? new Native(url, protocols) : new Native(url);
  }
  Recording.prototype = Native.prototype;
  window.WebSocket = Recording;
})();
)JS";

// Keeps the browser's own constructor before the patch replaces it.
// __open(key, plain, url, protocols) opens a socket through the page's WebSocket
// or, with `plain`, the browser's own, gives its URL, and sets __outcomes[key] to
// "open protocol=<protocol>" (then closes it), "failed code=<code>" or "threw <error>".
constexpr const char* kPeerHarness = R"JS(
(function () {
  var Plain = window.WebSocket;
  window.__outcomes = {};
  window.__open = function (key, plain, url, protocols) {
    var Made = plain ? Plain : window.WebSocket;
    var socket;
    try {
      socket = protocols === undefined ? new Made(url) : new Made(url, protocols);
    } catch (e) {
      __outcomes[key] = 'threw ' + e.name + ': ' + e.message;
      return null;
    }
    socket.onopen = function () {
      __outcomes[key] = 'open protocol=' + socket.protocol;
      socket.close();
    };
    socket.onclose = function (event) {
      if (!(key in __outcomes)) __outcomes[key] = 'failed code=' + event.code;
    };
    return socket.url;
  };
  window.__setBase = function (href) {
    var base = document.querySelector('base');
    if (base) base.remove();
    if (!href) return;
    base = document.createElement('base');
    base.href = href;
    document.head.appendChild(base);
  };
})();
)JS";

constexpr const char* kMark = "--mark--";
const std::string kBoundHost = "www.kivsite.test";
const std::string kImHost = "im.kivchat.test";

// A port nobody listens on: rewritten sockets there fail, as they would with the proxy gone.
unsigned short unusedPort() {
  boost::asio::io_context scratch;
  boost::asio::ip::tcp::acceptor probe(scratch, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

class ImWsPatch : public test::ChromiumFixture {
 protected:
  // Sockets still failing call the log handler while the browser closes: close it while `logs`
  // lives.
  ~ImWsPatch() override {
    if (browser) runSync(context, browser->close());
    browser.reset();
  }

  // `harness` (none: nullptr) goes in before the patch.
  std::shared_ptr<ChromiumWebView> startPage(const std::string& script,
                                             const char* harness = kRecordingHarness) {
    auto webView = start();
    webView->addHandler("kivLog", [this](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
      logs.push_back(args.empty() ? std::string() : jsonAsText(args[0]));
      co_return Json();
    });
    if (harness) runSync(context, webView->addUserScript({harness, true, false}));
    runSync(context, webView->addUserScript({script, true, false}));
    load(*webView, site("/layer/plain.html"));
    return webView;
  }

  // The page's "[kiv-ws]" lines since the last call, in order; the socket
  // events of "[kiv-im]" arrive whenever the network has answered and are left aside.
  Lines takeWsLogs(WebView& webView) {
    eval(webView, std::string("window.kivBridge.callHandler('kivLog', '") + kMark + "'); true");
    auto mark = logs.end();
    test::runUntil(
        context, [&] { return (mark = std::find(logs.begin(), logs.end(), kMark)) != logs.end(); });
    Lines out;
    std::copy_if(logs.begin(), mark, std::back_inserter(out),
                 [](const std::string& line) { return startsWith(line, "[kiv-ws]"); });
    logs.erase(logs.begin(), mark + 1);
    return out;
  }

  bool logged(const std::string& line) const {
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }

  // What the page's own constructor was given for `new WebSocket(<args>)`.
  Json construct(WebView& webView, const std::string& args) {
    return eval(webView, "new WebSocket(" + args + "); __made[__made.length - 1]");
  }

  // The proxy URL the patch must write: the resolved URL encoded, then the token.
  std::string viaProxy(const std::string& resolved) const {
    return "ws://127.0.0.1:" + std::to_string(port) +
           "/kiv-ws?target=" + encodeUriComponent(resolved) + "&token=" + token;
  }

  unsigned short port = unusedPort();
  std::string token = "0123456789abcdef0123456789abcdef";
  Lines logs;
};

TEST_F(ImWsPatch, SendsOnlyChatSocketsOfTheSiteAndItsCompanionThroughTheProxy) {
  auto webView = startPage(_wsPatchScript("WWW.KivSite.test", port, "IM.KivChat.test", token));
  EXPECT_EQ(takeWsLogs(*webView),
            Lines{"[kiv-ws] patch loaded bridge=false host=www.kivsite.test"});
  struct Case {
    std::string url;
    std::string resolved;
    bool bindable;
    bool rewritten;
  };
  const Case cases[] = {
      {"wss://www.kivsite.test/im-api/ws", "wss://www.kivsite.test/im-api/ws", true, true},
      {"wss://www.kivsite.test/chat/live", "wss://www.kivsite.test/chat/live", true, false},
      {"wss://api.www.kivsite.test/prod-api/ws/1", "wss://api.www.kivsite.test/prod-api/ws/1", true,
       true},
      {"wss://www.kivsite.test/x/WebSocket/y", "wss://www.kivsite.test/x/WebSocket/y", true, true},
      {"wss://www.kivsite.test/sockjs/1/info", "wss://www.kivsite.test/sockjs/1/info", true, true},
      {"wss://xwww.kivsite.test/prod-api/ws", "wss://xwww.kivsite.test/prod-api/ws", false, false},
      {"wss://IM.kivchat.test/any/path", "wss://im.kivchat.test/any/path", true, true},
      {"wss://elsewhere.example/im-api/ws", "wss://elsewhere.example/im-api/ws", false, false},
  };
  for (const auto& c : cases) {
    auto made = construct(*webView, toJsonText(c.url));
    EXPECT_EQ(made["url"], c.rewritten ? viaProxy(c.resolved) : c.resolved) << c.url;
    Lines expected;
    if (c.bindable) expected.push_back("[kiv-ws] ws " + c.resolved + " bridge=false");
    if (c.rewritten) expected.push_back("[kiv-ws] rewrite " + c.resolved);
    EXPECT_EQ(takeWsLogs(*webView), expected) << c.url;
  }
}

TEST_F(ImWsPatch, RegisteredCompanionHostsAreRewrittenWhateverTheirPath) {
  auto webView = startPage(_wsPatchScript(kBoundHost, port, kImHost, token));
  takeWsLogs(*webView);
  EXPECT_EQ(construct(*webView, "'wss://chat.other.test/live'")["url"],
            "wss://chat.other.test/live");
  eval(*webView,
       "__kivRegisterCompanionHost('Chat.Other.TEST'); __kivRegisterCompanionHost(''); true");
  EXPECT_EQ(takeWsLogs(*webView), Lines{"[kiv-ws] companion host registered chat.other.test"});
  for (const std::string url : {"wss://chat.other.test/live", "wss://CHAT.other.test/x?y=1"}) {
    auto resolved = toLower(url.substr(0, url.find('/', 6))) + url.substr(url.find('/', 6));
    EXPECT_EQ(construct(*webView, toJsonText(url))["url"], viaProxy(resolved)) << url;
  }
  takeWsLogs(*webView);
  eval(*webView, "__kivRegisterCompanionHost('chat.other.test'); true");
  EXPECT_EQ(takeWsLogs(*webView), Lines{}) << "a second registration logs nothing";
}

TEST_F(ImWsPatch, PassesSubprotocolsOnlyWhenThePageGaveThem) {
  auto webView = startPage(_wsPatchScript(kBoundHost, port, kImHost, token));
  const std::pair<std::string, Json> cases[] = {
      {"'wss://www.kivsite.test/im-api/ws'", Json()},
      {"'wss://www.kivsite.test/im-api/ws', ['v1', 'v2']", Json::array({"v1", "v2"})},
      {"'wss://www.kivsite.test/chat', 'chat'", "chat"},
      {"'wss://www.kivsite.test/chat'", Json()},
  };
  for (const auto& [args, protocols] : cases) {
    auto made = construct(*webView, args);
    EXPECT_EQ(made["args"], protocols.is_null() ? 1 : 2) << args;
    EXPECT_EQ(made["protocols"], protocols) << args;
  }
}

TEST_F(ImWsPatch, EverySocketIsLoggedWithItsOwnUrlAndNothingIsRewrittenWithoutABoundHost) {
  auto webView = startPage(_wsPatchScript("", port, kImHost, token));
  EXPECT_EQ(takeWsLogs(*webView), Lines{"[kiv-ws] patch loaded bridge=false host="});
  auto made = construct(*webView, "'wss://www.kivsite.test/im-api/ws?direct=1'");
  EXPECT_EQ(made["url"], "wss://www.kivsite.test/im-api/ws?direct=1");
  // The site itself answers this one: open, then the page closes it.
  eval(*webView,
       "var s = new WebSocket('wss://www.kivsite.test/im-api/ws?direct=2');"
       "s.onopen = function () { s.close(4321); }; true");
  eval(*webView, "new WebSocket('wss://www.kivsite.test/none'); true");
  const Lines expected = {
      "[kiv-im] WebSocket open url=wss://www.kivsite.test/im-api/ws?direct=2",
      "[kiv-im] WebSocket close url=wss://www.kivsite.test/im-api/ws?direct=2 code=4321",
      "[kiv-im] WebSocket error url=wss://www.kivsite.test/none",
      "[kiv-im] WebSocket close url=wss://www.kivsite.test/none code=1006"};
  for (const auto& line : expected) test::runUntil(context, [&] { return logged(line); });
}

TEST_F(ImWsPatch, PatchedSocketsPassThePagesInstanceTestAndKeepTheConstants) {
  auto webView = startPage(_wsPatchScript(kBoundHost, port, kImHost, token), nullptr);
  eval(*webView, "window.__s = new WebSocket('wss://www.kivsite.test/im-api/ws'); true");
  const std::pair<const char*, Json> checks[] = {
      {"__s instanceof WebSocket", true},
      {"Object.getPrototypeOf(__s) === WebSocket.prototype", true},
      {"__s.url", viaProxy("wss://www.kivsite.test/im-api/ws")},
      {"({}) instanceof WebSocket", false},
      {"[WebSocket.CONNECTING, WebSocket.OPEN, WebSocket.CLOSING, WebSocket.CLOSED]",
       Json::array({0, 1, 2, 3})},
      {"__s.readyState === WebSocket.CONNECTING || __s.readyState === WebSocket.CLOSED", true},
      {"typeof __kivRegisterCompanionHost", "function"},
  };
  for (const auto& [script, expected] : checks)
    EXPECT_EQ(eval(*webView, script), expected) << script;
}

TEST_F(ImWsPatch, ASecondRunInTheSameFrameChangesNothing) {
  auto script = _wsPatchScript(kBoundHost, port, kImHost, token);
  auto webView = startPage(script);
  eval(*webView, "window.__first = WebSocket; true");
  runSync(context, webView->evaluate(script));
  EXPECT_EQ(eval(*webView, "WebSocket === window.__first"), true);
  EXPECT_EQ(construct(*webView, "'wss://www.kivsite.test/im-api/ws'")["url"],
            viaProxy("wss://www.kivsite.test/im-api/ws"));
  EXPECT_EQ(takeWsLogs(*webView),
            (Lines{"[kiv-ws] patch loaded bridge=false host=www.kivsite.test",
                   "[kiv-ws] ws wss://www.kivsite.test/im-api/ws bridge=false",
                   "[kiv-ws] rewrite wss://www.kivsite.test/im-api/ws"}));
}

// The whole road: the page's socket goes to the loopback proxy, which opens
// the real one at the bound address with the page's cookies.
class ImWsPatchThroughProxy : public ImWsPatch {
 protected:
  ImWsPatchThroughProxy() {
    dns = std::make_shared<DnsService>(
        context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    runSync(context, dns->runAliDnsBootstrap());
  }

  // A page with the patch of a started proxy, and `harness` before it.
  std::shared_ptr<ChromiumWebView> startProxiedPage(const char* harness) {
    proxy = std::make_unique<KivWsProxy>(context.get_executor(), dns, [this] {
      return std::static_pointer_cast<WebViewCookieSource>(browser);
    });
    runSync(context, proxy->ensureStarted());
    port = *proxy->port;
    token = kivWsProxyToken();
    return startPage(wsPatchScriptFor(*dns, port), harness);
  }

  struct Opened {
    Json url;  // null when the constructor threw
    std::string outcome;
  };

  // Runs __open of kPeerHarness with JavaScript arguments and waits for the outcome.
  Opened open(WebView& webView, bool plain, const std::string& url, const std::string& protocols) {
    auto key = toJsonText(std::to_string(++opened_));
    auto made = eval(webView, "__open(" + key + ", " + (plain ? "true" : "false") + ", " + url +
                                  ", " + (protocols.empty() ? "undefined" : protocols) + ")");
    Json outcome;
    test::runUntil(context, [&] {
      outcome = eval(webView, "__outcomes[" + key + "] || null");
      return !outcome.is_null();
    });
    return {made, jsonAsText(outcome)};
  }

  std::size_t seenCount(const std::string& target) const {
    auto seen = world.site().seenRequests();
    return std::count_if(seen.begin(), seen.end(),
                         [&](const auto& request) { return request.target == target; });
  }

  bool siteNoted(const std::string& line) const {
    auto notes = world.site().notes();
    return std::find(notes.begin(), notes.end(), line) != notes.end();
  }

  test::LogCapture log;
  std::shared_ptr<DnsService> dns;
  std::unique_ptr<KivWsProxy> proxy;

 private:
  int opened_ = 0;
};

TEST_F(ImWsPatchThroughProxy, APageSocketToTheSiteEchoesThroughTheProxyWithThePagesCookies) {
  auto webView = startProxiedPage(nullptr);
  eval(*webView, "document.cookie = 'sid=42; path=/'; true");
  eval(*webView, R"JS(
    window.__echo = null;
    var s = new WebSocket('wss://www.kivsite.test/im-api/ws?e2e=1');
    window.__url = s.url;
    s.onopen = function () { s.send('hello'); };
    s.onmessage = function (event) { window.__echo = event.data; s.close(); };
    true)JS");
  test::runUntil(context, [&] { return eval(*webView, "window.__echo") == "hello"; });
  EXPECT_EQ(eval(*webView, "window.__url"), viaProxy("wss://www.kivsite.test/im-api/ws?e2e=1"))
      << "the socket went through the proxy with the run's token";
  test::runUntil(context, [&] {
    return logged("[kiv-im] WebSocket open url=wss://www.kivsite.test/im-api/ws?e2e=1");
  });
  test::runUntil(context, [&] { return log.has("[kiv-ws] tunnel closed /im-api/ws\n"); });

  std::vector<testworld::SeenRequest> seen;
  for (const auto& request : world.site().seenRequests()) {
    if (request.target == "/im-api/ws?e2e=1") seen.push_back(request);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].origin, "https://www.kivsite.test");
  EXPECT_EQ(seen[0].cookie, "sid=42");
  EXPECT_EQ(seen[0].serverName, "www.kivsite.test");

  // An upstream close with its own code reaches the page without a status.
  eval(*webView,
       "var c = new WebSocket('wss://www.kivsite.test/im-api/ws/close-after-first');"
       "c.onopen = function () { c.send('bye?'); }; true");
  test::runUntil(context, [&] {
    return logged(
        "[kiv-im] WebSocket close url=wss://www.kivsite.test/im-api/ws/close-after-first "
        "code=1005");
  });
}

// The same socket opened once with the browser's own constructor, straight to
// the site, and once through the patch and the proxy: the site is offered the
// same list and the page sees the same outcome.
TEST_F(ImWsPatchThroughProxy, TheSiteIsOfferedThePagesSubprotocolsAndThePageSeesItsChoice) {
  auto webView = startProxiedPage(kPeerHarness);
  struct Case {
    std::string protocols;  // as the page gives them; empty: none given
    std::string offered;    // what the site noted after "offered "
    std::string outcome;
  };
  const Case cases[] = {
      {"['v12.stomp', 'v11.stomp']", "v12.stomp, v11.stomp; chose v11.stomp",
       "open protocol=v11.stomp"},
      // The site's preference, not the page's order, decides.
      {"['v10.stomp', 'v11.stomp']", "v10.stomp, v11.stomp; chose v11.stomp",
       "open protocol=v11.stomp"},
      {"'v10.stomp'", "v10.stomp; chose v10.stomp", "open protocol=v10.stomp"},
      {"", "nothing; chose nothing", "open protocol="},
      // A site that speaks none of them chooses none, and the browser fails such a handshake.
      {"['mqtt']", "mqtt; chose nothing", "failed code=1006"},
  };
  int number = 0;
  for (const auto& c : cases) {
    ++number;
    for (bool plain : {true, false}) {
      auto url = "wss://www.kivsite.test/im-api/ws?case=" + std::to_string(number) +
                 (plain ? "&plain" : "&proxied");
      auto what = c.protocols + (plain ? " plain" : " through the proxy");
      auto opened = open(*webView, plain, toJsonText(url), c.protocols);
      EXPECT_EQ(opened.url, plain ? url : viaProxy(url)) << what;
      EXPECT_EQ(opened.outcome, c.outcome) << what;
      auto target = Url::parse(url)->target();
      EXPECT_TRUE(siteNoted("ws " + target + " offered " + c.offered)) << what;
    }
  }
}

// Each form a page may write, opened with the browser's own constructor and
// through the patch: the proxy is asked for the URL the browser itself would
// connect to, and what the browser refuses is refused with the same error.
TEST_F(ImWsPatchThroughProxy, SocketUrlsAreResolvedAndMappedAsTheBrowserDoesBeforeTheyAreProxied) {
  auto webView = startProxiedPage(kPeerHarness);
  struct Case {
    std::string base;      // the document's <base href>; empty: none
    std::string form;      // as the page writes it
    std::string expected;  // the URL the socket connects to, or the error the constructor throws
  };
  const Case cases[] = {
      {"", "/im-api/ws?form=path&name=a b",
       "wss://www.kivsite.test/im-api/ws?form=path&name=a%20b"},
      {"", "../im-api/ws?form=dots", "wss://www.kivsite.test/im-api/ws?form=dots"},
      {"", "//www.kivsite.test/im-api/ws?form=scheme-relative",
       "wss://www.kivsite.test/im-api/ws?form=scheme-relative"},
      {"", "https://www.kivsite.test/im-api/ws?form=https",
       "wss://www.kivsite.test/im-api/ws?form=https"},
      {"", "wss://WWW.KivSite.test/im-api/ws?form=wss",
       "wss://www.kivsite.test/im-api/ws?form=wss"},
      {"https://www.kivsite.test/im-api/", "ws?form=base",
       "wss://www.kivsite.test/im-api/ws?form=base"},
      // The page is secure: a cleartext socket is refused, whether written http or ws.
      {"", "http://www.kivsite.test/im-api/ws?form=http", "SecurityError"},
      {"", "ws://www.kivsite.test/im-api/ws?form=ws", "SecurityError"},
      {"", "wss://www.kivsite.test/im-api/ws?form=fragment#top", "SyntaxError"},
      {"", "ftp://www.kivsite.test/im-api/ws?form=ftp", "SyntaxError"},
  };
  for (const auto& c : cases) {
    eval(*webView, "__setBase(" + toJsonText(c.base) + "); true");
    auto plain = open(*webView, true, toJsonText(c.form), "");
    auto proxied = open(*webView, false, toJsonText(c.form), "");
    if (!startsWith(c.expected, "wss:")) {
      EXPECT_TRUE(startsWith(plain.outcome, "threw " + c.expected))
          << c.form << ": " << plain.outcome;
      EXPECT_EQ(proxied.outcome, plain.outcome) << c.form;
      continue;
    }
    EXPECT_EQ(plain.url, c.expected) << c.form << ": the browser's own reading";
    EXPECT_EQ(proxied.url, viaProxy(c.expected)) << c.form;
    EXPECT_EQ(plain.outcome, "open protocol=") << c.form;
    EXPECT_EQ(proxied.outcome, plain.outcome) << c.form;
    EXPECT_EQ(seenCount(Url::parse(c.expected)->target()), 2u) << c.form << ": plain and proxied";
  }
}

}  // namespace
}  // namespace kiv
