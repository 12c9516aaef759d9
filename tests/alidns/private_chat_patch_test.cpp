// The private-chat patch in real headless Chromium, against a small stand-in
// for the site's app (#app.__vue__ with $store and $bus). The page's timers are
// replaced by a virtual clock, so retries and delays run without real waiting.
#include <gtest/gtest.h>

#include "alidns/dns_service.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "support/chromium_fixture.hpp"

namespace kiv {
namespace {

using test::runSync;

// Document start: a virtual clock behind setTimeout/setInterval, advanced by
// __advance(ms) (which lets promise chains settle after every timer), and a
// count of the patch's look-ups of #app.
constexpr const char* kPageHarness = R"JS(
(function () {
  var realSetTimeout = window.setTimeout.bind(window);
  var clock = { now: 0, nextId: 1, timers: [] };
  window.__clock = clock;
  function add(fn, ms, every) {
    var id = clock.nextId++;
    clock.timers.push({ id: id, at: clock.now + (ms || 0), fn: fn, every: every ? ms : 0 });
    return id;
  }
  function remove(id) {
    clock.timers = clock.timers.filter(function (t) { return t.id !== id; });
  }
  window.setTimeout = function (fn, ms) { return add(fn, ms, false); };
  window.setInterval = function (fn, ms) { return add(fn, ms, true); };
  window.clearTimeout = remove;
  window.clearInterval = remove;
  function settle() { return new Promise(function (resolve) { realSetTimeout(resolve, 0); }); }
  window.__advance = async function (ms) {
    var end = clock.now + ms;
    await settle();
    for (;;) {
      var next = null;
      clock.timers.forEach(function (t) { if (t.at <= end && (!next || t.at < next.at)) next = t; });
      if (!next) break;
      clock.now = next.at;
      if (next.every) next.at += next.every; else remove(next.id);
      try { next.fn(); } catch (e) {}
      await settle();
    }
    clock.now = end;
    return end;
  };
  var appLookups = 0;
  var byId = document.getElementById.bind(document);
  document.getElementById = function (id) {
    if (id === 'app') appLookups++;
    return byId(id);
  };
  window.__appLookups = function () { return appLookups; };

  // options: user, initImFailures, initImGivesUser, initWebsocketFails, noStore, bus ('app' | 'window')
  window.__makeApp = function (options) {
    var old = document.querySelector('#app');
    if (old) old.remove();
    var element = document.createElement('div');
    element.id = 'app';
    document.body.appendChild(element);
    var ws = { imUserInfo: options.user || null, socketConnected: false };
    var start = clock.now;
    var dispatched = [];
    var initImFailures = options.initImFailures || 0;
    window.__dispatched = dispatched;
    var actions = {
      'ws/initIm': function () {
        if (initImFailures > 0) { initImFailures--; return Promise.reject(new Error('im down')); }
        if (options.initImGivesUser) ws.imUserInfo = { uid: 42 };
        return Promise.resolve();
      },
      'ws/initWebsocket': function () {
        if (options.initWebsocketFails) return Promise.reject(new Error('ws down'));
        ws.socketConnected = true;
        return Promise.resolve();
      },
      'ws/addCustomerFriend': function () { return Promise.resolve(); }
    };
    var store = {
      state: { ws: ws },
      dispatch: function (name) {
        dispatched.push(name + '@' + (clock.now - start));
        return actions[name]();
      }
    };
    var handlers = {};
    var bus = {
      $on: function (event, fn) { (handlers[event] = handlers[event] || []).push(fn); },
      $emit: function (event) { (handlers[event] || []).forEach(function (fn) { fn(); }); },
      listeners: function (event) { return (handlers[event] || []).length; }
    };
    element.__vue__ = options.noStore ? {} : { $store: store };
    if (options.bus === 'app') element.__vue__.$bus = bus;
    if (options.bus === 'window') window.$bus = bus;
    window.__bus = bus;
    return true;
  };
})();
)JS";

// Must differ from every line the patch logs, since takeLogs recognises the end of a batch by it.
constexpr const char* kMark = "--mark--";

class PrivateChatPatch : public test::ChromiumFixture {
 protected:
  std::shared_ptr<ChromiumWebView> startPage() {
    auto webView = start();
    // Keeps the first argument of each log call as text. Lines collect in the member until
    // takeLogs removes them.
    webView->addHandler("kivLog", [this](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
      logs.push_back(args.empty() ? std::string() : jsonAsText(args[0]));
      co_return Json();
    });
    // The harness has to run first, at document start, so that the patch finds the replaced
    // timers. The patch runs at document end, before a test has called __makeApp, so its first
    // search for #app finds nothing.
    runSync(context, webView->addUserScript({kPageHarness, true, true}));
    runSync(context, webView->addUserScript({privateChatPatchScript(), false, true}));
    load(*webView, site("/layer/plain.html"));
    return webView;
  }

  // The page's log lines since the last call: a mark sent after them arrives after them.
  std::vector<std::string> takeLogs(WebView& webView) {
    eval(webView, std::string("window.kivBridge.callHandler('kivLog', '") + kMark + "'); true");
    test::runUntil(context, [&] { return !logs.empty() && logs.back() == kMark; });
    logs.pop_back();
    return std::exchange(logs, {});
  }

  void advance(WebView& webView, int ms) { eval(webView, "__advance(" + std::to_string(ms) + ")"); }

  std::vector<std::string> dispatched(WebView& webView) {
    return eval(webView, "window.__dispatched || []").get<std::vector<std::string>>();
  }

  std::vector<std::string> logs;
};

using Lines = std::vector<std::string>;

// The app text is pasted into a call of __makeApp. Both lists are compared whole and in order, so
// an extra line or action fails the row just as a missing one does.
struct ChainCase {
  const char* app;  // __makeApp options
  Lines logs;
  Lines dispatched;
};

TEST_F(PrivateChatPatch, TheChainInitialisesTheImConnectsAndAddsTheCustomerFriend) {
  // One page serves all rows, because __makeApp replaces the #app element, empties the list of
  // actions and restarts their time count.
  auto webView = startPage();
  // A user that is already known skips initIm, whether the id stands in user_uid or in uid. A
  // user_uid of 0 with an empty uid counts as no user, so that row calls initIm like the one
  // without a user. Every action is at 0 ms because promises take no virtual time.
  const ChainCase cases[] = {
      {"{initImGivesUser: true}",
       {"[kiv-im] ensure reason=call try=0 hasUid=false connected=false",
        "[kiv-im] initIm done user_uid=42", "[kiv-im] initWebsocket done connected=true",
        "[kiv-im] addCustomerFriend done"},
       {"ws/initIm@0", "ws/initWebsocket@0", "ws/addCustomerFriend@0"}},
      {"{user: {user_uid: 'u1', uid: 5}}",
       {"[kiv-im] ensure reason=call try=0 hasUid=true connected=false",
        "[kiv-im] initWebsocket done connected=true", "[kiv-im] addCustomerFriend done"},
       {"ws/initWebsocket@0", "ws/addCustomerFriend@0"}},
      {"{user: {uid: 9}}",
       {"[kiv-im] ensure reason=call try=0 hasUid=true connected=false",
        "[kiv-im] initWebsocket done connected=true", "[kiv-im] addCustomerFriend done"},
       {"ws/initWebsocket@0", "ws/addCustomerFriend@0"}},
      // initIm that yields no user ends the run quietly: no retry follows.
      {"{}",
       {"[kiv-im] ensure reason=call try=0 hasUid=false connected=false",
        "[kiv-im] initIm done user_uid=", "[kiv-im] ensure abort no user_uid after initIm"},
       {"ws/initIm@0"}},
      {"{user: {user_uid: 0, uid: ''}}",
       {"[kiv-im] ensure reason=call try=0 hasUid=false connected=false",
        "[kiv-im] initIm done user_uid=", "[kiv-im] ensure abort no user_uid after initIm"},
       {"ws/initIm@0"}},
      {"{noStore: true}", {"[kiv-im] ensure skip no ws store (call)"}, {}},
  };
  for (const auto& c : cases) {
    eval(*webView, std::string("__makeApp(") + c.app + ")");
    // Called without an argument, the reason is logged as "call".
    eval(*webView, "window.__kivEnsurePrivateIm()");  // resolves when the run has ended
    // The retry schedule ends at 10800 ms, so 20000 ms is long enough for an unwanted retry to
    // show up in the lists.
    advance(*webView, 20000);
    EXPECT_EQ(takeLogs(*webView), c.logs) << c.app;
    EXPECT_EQ(dispatched(*webView), c.dispatched) << c.app;
  }
}

TEST_F(PrivateChatPatch, FailuresAreRetriedAfter800And2000And4000And4000MsThenReported) {
  auto webView = startPage();
  // The waits add up: 0, then 800, 800 + 2000 = 2800, 2800 + 4000 = 6800 and 6800 + 4000 = 10800.
  // The fifth failure is reported and not retried. With two failures the third try succeeds at
  // 2800, and the rest of the chain follows at the same time. In the last row the user is known,
  // so each retry starts at initWebsocket and addCustomerFriend is not reached.
  const ChainCase cases[] = {
      {"{initImFailures: 99}",
       {"[kiv-im] ensure reason=open-chat try=0 hasUid=false connected=false",
        "[kiv-im] ensure retry 1 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=1 hasUid=false connected=false",
        "[kiv-im] ensure retry 2 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=2 hasUid=false connected=false",
        "[kiv-im] ensure retry 3 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=3 hasUid=false connected=false",
        "[kiv-im] ensure retry 4 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=4 hasUid=false connected=false",
        "[kiv-im] ensure failed: Error: im down"},
       {"ws/initIm@0", "ws/initIm@800", "ws/initIm@2800", "ws/initIm@6800", "ws/initIm@10800"}},
      {"{initImFailures: 2, initImGivesUser: true}",
       {"[kiv-im] ensure reason=open-chat try=0 hasUid=false connected=false",
        "[kiv-im] ensure retry 1 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=1 hasUid=false connected=false",
        "[kiv-im] ensure retry 2 after: Error: im down",
        "[kiv-im] ensure reason=open-chat try=2 hasUid=false connected=false",
        "[kiv-im] initIm done user_uid=42", "[kiv-im] initWebsocket done connected=true",
        "[kiv-im] addCustomerFriend done"},
       {"ws/initIm@0", "ws/initIm@800", "ws/initIm@2800", "ws/initWebsocket@2800",
        "ws/addCustomerFriend@2800"}},
      {"{user: {user_uid: 'u1'}, initWebsocketFails: true}",
       {"[kiv-im] ensure reason=open-chat try=0 hasUid=true connected=false",
        "[kiv-im] initWebsocket chain failed: Error: ws down",
        "[kiv-im] ensure retry 1 after: Error: ws down",
        "[kiv-im] ensure reason=open-chat try=1 hasUid=true connected=false",
        "[kiv-im] initWebsocket chain failed: Error: ws down",
        "[kiv-im] ensure retry 2 after: Error: ws down",
        "[kiv-im] ensure reason=open-chat try=2 hasUid=true connected=false",
        "[kiv-im] initWebsocket chain failed: Error: ws down",
        "[kiv-im] ensure retry 3 after: Error: ws down",
        "[kiv-im] ensure reason=open-chat try=3 hasUid=true connected=false",
        "[kiv-im] initWebsocket chain failed: Error: ws down",
        "[kiv-im] ensure retry 4 after: Error: ws down",
        "[kiv-im] ensure reason=open-chat try=4 hasUid=true connected=false",
        "[kiv-im] initWebsocket chain failed: Error: ws down",
        "[kiv-im] ensure failed: Error: ws down"},
       {"ws/initWebsocket@0", "ws/initWebsocket@800", "ws/initWebsocket@2800",
        "ws/initWebsocket@6800", "ws/initWebsocket@10800"}},
  };
  for (const auto& c : cases) {
    eval(*webView, std::string("__makeApp(") + c.app + ")");
    // The closing true keeps eval from waiting for the returned promise. That promise depends on
    // retry timers, which cannot fire before advance is called.
    eval(*webView, "window.__kivEnsurePrivateIm('open-chat'); true");
    advance(*webView, 20000);
    EXPECT_EQ(takeLogs(*webView), c.logs) << c.app;
    EXPECT_EQ(dispatched(*webView), c.dispatched) << c.app;
  }
}

TEST_F(PrivateChatPatch, PlayerNavigationRunsOnlyOnPlayerPages) {
  auto webView = startPage();
  eval(*webView, "__makeApp({initImGivesUser: true})");
  eval(*webView, "window.__kivEnsurePrivateIm('player-nav')");
  // Even the "ensure" line is absent, so the page check comes before any logging.
  EXPECT_EQ(takeLogs(*webView), Lines{});
  EXPECT_EQ(dispatched(*webView), Lines{});

  // pushState changes the address without a reload, so the app and the patch stay in place. The
  // capital P shows that the path is matched without regard to case, and the query does not
  // disturb the match.
  eval(*webView,
       "history.pushState({}, '', '/Player/77?tab=chat'); "
       "window.__kivEnsurePrivateIm('player-nav')");
  EXPECT_EQ(takeLogs(*webView),
            (Lines{"[kiv-im] ensure reason=player-nav try=0 hasUid=false connected=false",
                   "[kiv-im] initIm done user_uid=42", "[kiv-im] initWebsocket done connected=true",
                   "[kiv-im] addCustomerFriend done"}));
}

TEST_F(PrivateChatPatch, TheOpenChatEventStartsTheChain300MsLaterOnTheAppBusOrTheWindowBus) {
  auto webView = startPage();
  for (const char* busAt : {"app", "window"}) {
    // A fresh document for each bus drops the hook and the window bus of the round before, and
    // sets the virtual clock back to 0.
    load(*webView, site("/layer/plain.html"));
    eval(*webView, std::string("__makeApp({initImGivesUser: true, bus: '") + busAt + "'})");
    // The try at document end found no app, so the hook is made by the next one, at 250 ms.
    advance(*webView, 250);
    EXPECT_EQ(takeLogs(*webView), Lines{"[kiv-im] hooked open-chat"}) << busAt;

    // Keeps the first function so that the check below can tell whether the second run replaced
    // it.
    eval(*webView, "window.__firstEnsure = window.__kivEnsurePrivateIm; true");
    runSync(context, webView->evaluate(privateChatPatchScript()));  // a second run installs nothing
    advance(*webView, 1000);
    EXPECT_EQ(eval(*webView, "window.__firstEnsure === window.__kivEnsurePrivateIm"), true)
        << busAt;
    // The harness counts getElementById calls for 'app', and __makeApp uses querySelector, so the
    // test's own work is not counted. Four more intervals have passed since the hook, so a count
    // of 2 also shows that the search has stopped.
    EXPECT_EQ(eval(*webView, "__appLookups()"), 2)
        << busAt << ": one failed try at document end, one hook";
    EXPECT_EQ(eval(*webView, "__bus.listeners('open-chat')"), 1) << busAt;
    // The mark sits on the bus itself, next to the single listener counted above.
    EXPECT_EQ(eval(*webView, "__bus.__kivOpenChatHooked"), true) << busAt;

    eval(*webView, "__bus.$emit('open-chat'); true");
    // One millisecond short of the delay: the event has been logged, but no action has been
    // dispatched.
    advance(*webView, 299);
    EXPECT_EQ(takeLogs(*webView), Lines{"[kiv-im] event open-chat"}) << busAt;
    EXPECT_EQ(dispatched(*webView), Lines{}) << busAt;
    advance(*webView, 1);
    EXPECT_EQ(
        takeLogs(*webView),
        (Lines{"[kiv-im] ensure reason=open-chat try=0 hasUid=false connected=false",
               "[kiv-im] initIm done user_uid=42", "[kiv-im] initWebsocket done connected=true",
               "[kiv-im] addCustomerFriend done"}))
        << busAt;
    // The app was made at 0 ms and the event sent at 250 + 1000 = 1250, so the chain starts at
    // 1250 + 300 = 1550.
    EXPECT_EQ(dispatched(*webView),
              (Lines{"ws/initIm@1550", "ws/initWebsocket@1550", "ws/addCustomerFriend@1550"}));
  }
}

TEST_F(PrivateChatPatch, TheBusHookIsTriedEvery250MsAtMost81Times) {
  auto webView = startPage();
  // The first try is at 0 ms and 80 more follow at steps of 250, the last at 20000 ms. The
  // remaining 10 seconds show that no further try comes.
  advance(*webView, 30000);
  EXPECT_EQ(eval(*webView, "__appLookups()"), 81);
  // The bus arrives after the last try, so it stays without a hook and nothing is logged.
  eval(*webView, "__makeApp({bus: 'app'})");
  advance(*webView, 1000);
  EXPECT_EQ(takeLogs(*webView), Lines{});

  // The 81st try, 20 s after the first, still finds a bus that came just before it.
  load(*webView, site("/layer/plain.html"));
  // The new document starts again at 0 ms. 19900 + 99 is 19999, just before the last try, and the
  // single millisecond after that reaches it.
  advance(*webView, 19900);
  eval(*webView, "__makeApp({bus: 'app'})");
  advance(*webView, 99);
  EXPECT_EQ(takeLogs(*webView), Lines{});
  advance(*webView, 1);
  EXPECT_EQ(takeLogs(*webView), Lines{"[kiv-im] hooked open-chat"});
  EXPECT_EQ(eval(*webView, "__appLookups()"), 81);
}

TEST_F(PrivateChatPatch, HostReadyRegistersTheHostAndStartsTheChain400MsLater) {
  auto webView = startPage();
  // The register function is replaced by a recorder before the host is reported, so the test sees
  // which hosts are passed on.
  eval(*webView,
       "__makeApp({initImGivesUser: true}); window.__registered = [];"
       "window.__kivRegisterCompanionHost = function (h) { __registered.push(h); }; true");
  // An empty host is logged like the other, but it is not registered: the list below holds one
  // entry.
  eval(*webView, "__kivOnImHostReady('im.kivchat.test'); __kivOnImHostReady(''); true");
  EXPECT_EQ(eval(*webView, "__registered"), Json::array({"im.kivchat.test"}));
  advance(*webView, 399);
  EXPECT_EQ(takeLogs(*webView),
            (Lines{"[kiv-im] im host ready im.kivchat.test", "[kiv-im] im host ready "}));
  advance(*webView, 1);
  auto lines = takeLogs(*webView);
  // Guards the front call below, which needs at least one line.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "[kiv-im] ensure reason=im-host-ready try=0 hasUid=false connected=false");
  // The app was made at 0 ms and the clock has moved 399 + 1 ms. Only the first action is
  // compared, because the host was reported twice and the test does not fix what the second report
  // adds.
  EXPECT_EQ(dispatched(*webView).front(), "ws/initIm@400");
}

TEST_F(PrivateChatPatch, AChatHostAnswerReachesThePageOnlyWhileAControllerIsSet) {
  auto service = std::make_shared<DnsService>(
      context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
  runSync(context, service->setupAliDnsClient());
  // Gives the site host a known address; the chat host is later expected to be bound to the same
  // one.
  service->kivAccess.get()->_apply(testworld::kSiteHost, world.siteAddress(), 60, 60, false, false);
  // The body is normalised by a free function that is not given a service, so the service has to
  // be installed before that call. It is removed again at the end of the test, so that later tests
  // do not run with it.
  installDnsService(service);
  auto webView = startPage();
  eval(*webView,
       "window.__registered = [];"
       "window.__kivRegisterCompanionHost = function (h) { __registered.push(h); }; true");

  setImHostController(webView);
  _normalizeApiBody("https://api.kivsite.test/api/getImProductHost",
                    R"({"data":"wss://Chat.KivChat.test/ws"})");
  // The call returns before the page has logged the host, so the test pumps the context until a
  // line arrives. The clock is not advanced here, so the chain's 400 ms delay does not run out.
  test::runUntil(context, [&] { return !logs.empty(); });
  EXPECT_EQ(takeLogs(*webView), Lines{"[kiv-im] im host ready chat.kivchat.test"});
  EXPECT_EQ(eval(*webView, "__registered"), Json::array({"chat.kivchat.test"}));
  EXPECT_EQ(*service->hostIpBinding.find("chat.kivchat.test"), world.siteAddress());

  clearImHostController();
  // A bare host name is accepted as well as a URL. With the controller cleared the page hears
  // nothing, yet the host is still bound to an address.
  _normalizeApiBody("https://api.kivsite.test/api/getImProductHost",
                    R"({"data":"chat2.kivchat.test"})");
  EXPECT_EQ(takeLogs(*webView), Lines{});
  EXPECT_TRUE(service->hostIpBinding.find("chat2.kivchat.test"))
      << "binding does not depend on the page";
  installDnsService(nullptr);
}

}  // namespace
}  // namespace kiv
