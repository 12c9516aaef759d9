/*
 * Runs a real Chromium through the web view layer and checks it from three sides: what the page
 * sees through evaluated script, what the shell's callbacks are told, and which requests the test
 * site receives. Most tests start a view, hook up callbacks or interceptors, load a page and then
 * drive the shared context until an expected event has come. Where the point is that something
 * does not happen, the context runs on for a fixed time before the check. The callbacks write to
 * locals they capture by reference, so a listener put on the browser's connection is taken off
 * before its locals go. The rules for served frames are plain host matching and are checked
 * without a browser.
 */
#include "platform/cdp/chromium_web_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

#include "alidns/webview_cookie_header.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/rogue_site.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

class ChromiumLayer : public test::ChromiumFixture {};

// The same address is loaded by two browsers, one with the resolver rules and one without. The
// failed lookup in the second shows that the first got there through the rules and not through a
// resolver of the machine.
TEST_F(ChromiumLayer, ReachesASiteNoResolverKnowsOnlyThroughTheResolverRules) {
  auto webView = start();
  load(*webView, site("/"));
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite");
  // A resolver rule changes only where Chromium connects; the name the server is given stays the
  // site's own.
  EXPECT_EQ(world.site().seenRequests().back().serverName, "www.kivsite.test");

  runSync(context, browser->close());
  // The empty list launches Chromium without any resolver rule, after the browser that had them is
  // closed.
  auto plain = start({});
  LoadError error;
  plain->onLoadError = [&](const LoadError& e) { error = e; };
  int stops = 0;
  plain->onLoadStop = [&](const std::string&) { ++stops; };
  runSync(context, plain->loadUrl(site("/")));
  // The error starts with an empty url, so a filled one means the callback has run.
  test::runUntil(context, [&] { return !error.url.empty(); });
  // An error page would finish loading only after the failure, so the count of stops means
  // something only once the context has run on for a while.
  test::runFor(context, 300ms);
  EXPECT_EQ(stops, 0) << "Chromium's error page is no load of the site";
  EXPECT_TRUE(error.isHostLookup()) << loadErrorTypeName(error.type) << " " << error.description;
  EXPECT_EQ(error.description, "net::ERR_NAME_NOT_RESOLVED");
  EXPECT_EQ(error.url, site("/"));
}

TEST_F(ChromiumLayer, ACertificateNobodyTrustsEndsEveryLoadWithNoWayPast) {
  test::RogueSite rogue(world.executor(), "127.0.0.1", 0);
  // All rules travel as one comma-separated list, so the extra one is appended to the fixture's
  // string. It maps the host alone; the port of the rogue server comes from the URL.
  auto webView = start({resolverRules() + ",MAP rogue.example 127.0.0.1"});
  std::vector<LoadError> errors;
  webView->onLoadError = [&](const LoadError& e) { errors.push_back(e); };
  int stops = 0;
  webView->onLoadStop = [&](const std::string&) { ++stops; };
  auto rogueUrl = "https://rogue.example:" + std::to_string(rogue.server().port());

  runSync(context, webView->loadUrl(rogueUrl + "/"));
  test::runUntil(context, [&] { return !errors.empty(); });
  EXPECT_EQ(errors[0].url, rogueUrl + "/");
  EXPECT_EQ(errors[0].type, LoadErrorType::certificate);
  EXPECT_EQ(errors[0].description, "net::ERR_CERT_AUTHORITY_INVALID");
  EXPECT_TRUE(errors[0].isMainFrame);
  // Chromium's warning page never comes, so its bypass phrase has nothing to act on.
  for (char c : std::string("thisisunsafe")) {
    // The phrase goes in as one key event for each character, on the view's own session, as typing
    // into the page would.
    Json key = {{"type", "char"}, {"text", std::string(1, c)}};
    runSync(context,
            browser->connection().call(cdp::kInputDispatchKeyEvent, key, webView->sessionId()));
  }
  test::runFor(context, 500ms);
  // Still the blank start document: neither the rogue page nor a warning page took its place.
  EXPECT_EQ(eval(*webView, "location.href"), "about:blank");
  EXPECT_EQ(stops, 0);

  // A trusted page's frames and resources from there fail alike.
  load(*webView, site("/layer/plain.html"));
  // The main frame's error is dropped, so that the count below starts from nothing.
  errors.clear();
  // Both outcomes of the fetch are turned into a string, so the promise resolves either way and a
  // refusal comes back as a value to compare.
  auto fetched =
      eval(*webView, "fetch('" + rogueUrl + "/x').then(() => 'loaded', () => 'refused')");
  EXPECT_EQ(fetched, "refused");
  // The closing true gives the evaluation a plain value to return; the frame's failure arrives
  // later through onLoadError.
  eval(*webView, "const f = document.createElement('iframe'); f.src = '" + rogueUrl +
                     "/frame'; document.body.append(f); true");
  // One error is the fetch's and one the frame's document. Neither belongs to the main frame,
  // though the second is a document load too.
  test::runUntil(context, [&] { return errors.size() == 2; });
  for (const auto& error : errors) {
    EXPECT_EQ(error.type, LoadErrorType::certificate) << error.url;
    EXPECT_FALSE(error.isMainFrame) << error.url;
  }
  // The TLS handshake fails before any HTTP is sent, so the server must have counted no request at
  // all.
  EXPECT_EQ(rogue.requestsSeen(), 0u) << "no request went past the certificate";
}

TEST_F(ChromiumLayer, AFrameWhoseRendererCrashesIsLoadedAgain) {
  test::LogCapture log;
  auto webView = start();
  std::vector<std::string> frameSessions;
  // A frame from another site runs in a renderer of its own and is attached as a target of type
  // iframe with its own session. The ids are kept in order of attachment, so front is the frame
  // that is crashed and back is the newest one.
  int listener = browser->connection().on(
      cdp::kTargetAttachedToTarget, [&](const Json& params, const std::string&) {
        if (params["targetInfo"].value("type", std::string()) == "iframe") {
          frameSessions.push_back(params.value("sessionId", std::string()));
        }
      });
  load(*webView, site("/player/1/2/3/456"));
  test::runUntil(context, [&] { return frameSessions.size() == 1; });
  // A mark on the page's window, which would be lost if the whole page were reloaded instead of
  // the frame alone.
  eval(*webView, "window.pageLivedOn = true");
  // Posted without waiting for a reply, since the renderer that would have to answer is the one
  // that goes down.
  browser->connection().post("Page.crash", Json::object(), frameSessions[0]);
  test::runUntil(context, [&] {
    return log.has("[kiv-webview] frame renderer crashed, reloading the frame");
  });
  // Counts the frame document's requests at the server: one from the page's load and a second from
  // the reload after the crash. Each comparison adds 0 or 1.
  auto frameLoads = [&] {
    int loads = 0;
    for (const auto& seen : world.site().seenRequests())
      loads += seen.target == "/player/frame.html";
    return loads;
  };
  test::runUntil(context, [&] { return frameLoads() == 2; });
  // The frame's target may stay and get a new renderer, or be attached anew.
  auto frameAlive = [&] {
    // While the frame is being reloaded its session may be gone and the call may throw. That
    // counts as not alive yet, so the wait goes on asking.
    try {
      Json ask = {{"expression", "document.readyState"}, {"returnByValue", true}};
      auto answer = runSync(
          context, browser->connection().call(cdp::kRuntimeEvaluate, ask, frameSessions.back()));
      return answer["result"].value("value", std::string()) == "complete";
    } catch (const std::exception&) {
      return false;
    }
  };
  test::runUntil(context, frameAlive, 20s);
  EXPECT_EQ(eval(*webView, "window.pageLivedOn"), true) << "the page itself never went";
  // The listener holds a reference to frameSessions, so it is removed before that vector goes out
  // of scope.
  browser->connection().off(listener);
}

TEST_F(ChromiumLayer, FulfilledRequestsReachThePageAndAbsentOnesLoadThemselves) {
  auto webView = start();
  int offered = 0;
  // The interceptor has three outcomes: an answer with its own content-type header, an answer
  // without one, and nullopt, which lets the request go on to the site.
  runSync(
      context,
      webView->setInterceptor(
          {{"*://www.kivsite.test/*", ""}},
          [&](InterceptedRequest request) -> boost::asio::awaitable<std::optional<CustomResponse>> {
            ++offered;
            if (request.url.find("/made-typed") != std::string::npos) {
              CustomResponse typed{
                  200, "OK", "text/plain", "utf-8", {{"content-type", "text/plain; charset=gbk"}},
                  "x"};
              co_return typed;
            }
            if (request.url.find("/made-up") == std::string::npos) co_return std::nullopt;
            CustomResponse answer{201,     "Made Up",          "application/json",
                                  "utf-8", {{"X-Kiv", "yes"}}, R"({"made":"up"})"};
            co_return answer;
          }));
  load(*webView, site("/layer/plain.html"));
  auto made = eval(*webView, R"((async () => { const r = await fetch('/made-up');
      return { status: r.status, header: r.headers.get('X-Kiv'), type: r.headers.get('Content-Type'),
               body: await r.text() }; })())");
  EXPECT_EQ(made["status"], 201);
  EXPECT_EQ(made["header"], "yes");
  // No content-type is among this answer's headers, so it is put together from the type and the
  // charset: "application/json" and "utf-8".
  EXPECT_EQ(made["type"], "application/json; charset=utf-8");
  EXPECT_EQ(made["body"], R"({"made":"up"})");
  auto typed = eval(*webView, "fetch('/made-typed').then(r => r.headers.get('Content-Type'))");
  // Here the headers already carry a content-type, in lower case, and it wins over the
  // "text/plain" and "utf-8" given beside it. Were both sent, get() would return the two values
  // joined by a comma.
  EXPECT_EQ(typed, "text/plain; charset=gbk") << "the site's own type, once";
  auto real = eval(*webView, "fetch('/api/ping').then(r => r.json())");
  EXPECT_EQ(real["host"], "www.kivsite.test");
  // A lower bound, because the three fetches are offered for certain, while the document and
  // whatever else the page asks of this host match the pattern too.
  EXPECT_GE(offered, 3);
}

TEST_F(ChromiumLayer, UserScriptsRunOnceAtTheirTimeInTheirFrames) {
  auto webView = start();
  // The first flag runs the script at document start rather than at its end, the second keeps it
  // to the main frame. The scripts count up instead of setting a flag, so one that ran twice in a
  // document would show as 2.
  runSync(context, webView->addUserScript({"window.__mainOnly = (window.__mainOnly || 0) + 1;"
                                           "window.__startState = document.readyState;",
                                           true, true}));
  runSync(context, webView->addUserScript(
                       {"window.__allFrames = (window.__allFrames || 0) + 1;", true, false}));
  runSync(context,
          webView->addUserScript({"window.__endState = document.readyState;", false, true}));
  load(*webView, site("/layer/frame-host.html"));
  // At document start nothing is parsed yet, hence "loading"; the end script runs when parsing is
  // done but resources may still be under way, hence "interactive".
  EXPECT_EQ(eval(*webView,
                 "[window.__mainOnly, window.__allFrames, window.__startState, window.__endState]"),
            Json::parse(R"([1, 1, "loading", "interactive"])"));
  // Script is evaluated in the main frame, so the embedded frame reports its own counters through
  // the console: the script for all frames ran there once, the main-frame one not at all.
  test::runUntil(context, [&] { return consoleHas("frame scripts"); });
  EXPECT_TRUE(consoleHas(R"(frame scripts {"all":1,"main":0})"));
}

// Given before the set-up goes out, scripts, interception and the policy go out
// with it: the very first document has them all, and is reported.
TEST_F(ChromiumLayer, WhatIsGivenBeforeTheSetUpReachesTheFirstDocument) {
  // Launched directly, because the view has to be created with a configure step that runs before
  // the set-up goes out.
  browser =
      runSync(context, ChromiumBrowser::launch(context.get_executor(), options({resolverRules()})));
  std::vector<std::string> offered;
  std::vector<std::string> asked;
  auto configure = [&](std::shared_ptr<ChromiumWebView> webView) -> boost::asio::awaitable<void> {
    // Named locals: GCC 12 cannot keep brace-initialised literals alive across a co_await.
    UserScript early{std::string("window.__early = (window.__early || 0) + 1;"), true, true};
    co_await webView->addUserScript(early);
    std::vector<InterceptPattern> site{{std::string("*://www.kivsite.test/*"), std::string()}};
    co_await webView->setInterceptor(
        site,
        [&](InterceptedRequest request) -> boost::asio::awaitable<std::optional<CustomResponse>> {
          offered.push_back(request.url);
          co_return std::nullopt;
        });
    co_await webView->setNavigationPolicy(
        [&](NavigationRequest request) -> boost::asio::awaitable<NavigationDecision> {
          asked.push_back(request.url);
          co_return NavigationDecision::allow;
        });
  };
  auto webView = runSync(context, browser->createWebView(configure));
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(eval(*webView, "window.__early"), 1);
  EXPECT_EQ(webView->currentUrl(), site("/layer/plain.html"));
  // An assertion that ends the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(offered.empty());
  EXPECT_EQ(offered.front(), site("/layer/plain.html"));
  // Exactly one question: the policy is asked about the real load and not about the blank document
  // the view starts with.
  EXPECT_EQ(asked, std::vector<std::string>{site("/layer/plain.html")});
  runSync(context, webView->finishSetUp());
}

// Started for a known site, Chromium waits on a page of that site that never
// loads (so that the first load can take the renderer it started with): that
// page is nobody's load, reaches no server, and the first document still gets
// the whole set-up.
TEST_F(ChromiumLayer, TheStartPageOfAKnownSiteIsNobodysLoadAndReachesNoServer) {
  // The empty host runs the same checks for a browser started without a known site, so both ways
  // of starting must look alike to the shell.
  for (std::string firstSite : {"", "www.kivsite.test"}) {
    SCOPED_TRACE("first site \"" + firstSite + "\"");
    auto launchOptions = options({resolverRules()});
    launchOptions.firstSiteHost = firstSite;
    browser = runSync(context, ChromiumBrowser::launch(context.get_executor(), launchOptions));
    std::vector<std::string> offered;
    std::vector<std::string> starts;
    std::vector<LoadError> errors;
    // Told from the set-up on, which is when the start page's own events could come.
    auto configure = [&](std::shared_ptr<ChromiumWebView> webView) -> boost::asio::awaitable<void> {
      webView->onLoadStart = [&](const std::string& url) { starts.push_back(url); };
      webView->onLoadError = [&](const LoadError& error) { errors.push_back(error); };
      UserScript early{std::string("window.__early = (window.__early || 0) + 1;"), true, true};
      co_await webView->addUserScript(early);
      // This pattern takes in every address, so a request made by the start page would be offered
      // as well and would show up in front of the first document.
      std::vector<InterceptPattern> all{{std::string("*"), std::string()}};
      co_await webView->setInterceptor(
          all,
          [&](InterceptedRequest request) -> boost::asio::awaitable<std::optional<CustomResponse>> {
            offered.push_back(request.url);
            co_return std::nullopt;
          });
    };
    auto webView = runSync(context, browser->createWebView(configure));
    load(*webView, site("/layer/plain.html"));

    EXPECT_EQ(eval(*webView, "window.__early"), 1) << "the first document had the set-up";
    EXPECT_EQ(starts, std::vector<std::string>{site("/layer/plain.html")});
    EXPECT_TRUE(errors.empty());
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), site("/layer/plain.html"));
    for (const auto& seen : world.site().seenRequests())
      EXPECT_EQ(seen.host.find("kestrune-start"), std::string::npos);
    // The browser is closed and released in each round, while the vectors its callbacks write to
    // still exist and before the next one is launched.
    runSync(context, browser->close());
    browser.reset();
  }
}

TEST_F(ChromiumLayer, BridgeCallsRoundTripAndAFailingHandlerGivesNothing) {
  auto webView = start();
  webView->addHandler("echo", [](Json args, BridgeCall call) -> boost::asio::awaitable<Json> {
    co_return Json{{"args", args}, {"origin", call.origin}, {"main", call.fromMainFrame}};
  });
  webView->addHandler("broken", [](Json, BridgeCall) -> boost::asio::awaitable<Json> {
    throw std::runtime_error("handler broke");
    // Never reached, but a co_return in the body is what makes the lambda a coroutine. The
    // exception therefore comes out when the call is awaited, as it would from a real handler, and
    // not when the handler is invoked.
    co_return Json();
  });
  load(*webView, site("/layer/plain.html"));
  auto echoed = eval(*webView, "kivBridge.callHandler('echo', 1, 'two', {three: [3]}, null)");
  // Whatever the page passes after the handler's name arrives as one JSON array, with nested
  // values and null kept.
  EXPECT_EQ(echoed["args"], Json::parse(R"([1, "two", {"three": [3]}, null])"));
  EXPECT_EQ(echoed["origin"], "https://www.kivsite.test");
  EXPECT_EQ(echoed["main"], true);
  // A handler that throws resolves the page's promise with null instead of rejecting it; a
  // rejection would never reach the comparison. A name nobody registered gives the same below.
  EXPECT_EQ(eval(*webView, "kivBridge.callHandler('broken').then(v => v === null)"), true);
  EXPECT_EQ(eval(*webView, "kivBridge.callHandler('nobody').then(v => v === null)"), true);
}

TEST_F(ChromiumLayer, CallsFromAForeignFrameAreRefusedAndLoggedOnce) {
  test::LogCapture log;
  auto webView = start();
  webView->addHandler(
      "echo", [](Json args, BridgeCall) -> boost::asio::awaitable<Json> { co_return args; });
  load(*webView, site("/layer/frame-host.html"));
  // The frame logs first that it called and then what came of it. Only after the second line does
  // the absence of an answer prove anything.
  test::runUntil(context, [&] { return consoleHas("frame bridge called"); });
  test::runUntil(context, [&] { return consoleHas("frame bridge refused refused"); });
  EXPECT_FALSE(consoleHas("frame bridge answered"));
  EXPECT_EQ(log.count("[kiv] bridge call refused from origin https://player.kivplay.test"), 1);
}

// A companion frame gets the bridge, but only the handlers open to it answer;
// any other is refused at once rather than left waiting.
TEST_F(ChromiumLayer, ACompanionFrameIsAnsweredOnlyByTheHandlersOpenToIt) {
  ServedFrames frames{{"www.kivsite.test"}, {"player.kivplay.test"}, {}};
  auto echo = [](Json args, BridgeCall call) -> boost::asio::awaitable<Json> {
    co_return Json{{"args", args}, {"site", call.fromSite}};
  };
  auto webView = start();
  webView->setServedFrames(frames);
  // Refused first, then answered: the second round registers the same name again with the flag
  // that opens it to companions, and the new registration takes over.
  for (bool open : {false, true}) {
    // Lines of the previous round are dropped, so that the wait below can be met only by this
    // load.
    console.clear();
    webView->addHandler("echo", echo, open);
    load(*webView, site("/layer/frame-host.html"));
    // Even when it is answered, the call is marked as not coming from the site, so a handler can
    // tell a companion apart.
    auto answer = open ? R"(frame bridge answered {"args":["from-frame"],"site":false})"
                       : "frame bridge refused refused";
    test::runUntil(
        context, [&] { return consoleHas(answer); }, 5s);
  }
}

// The served frames' rules, exact by host: a host that merely contains a
// served name, another scheme, or a look-alike suffix is none of them.
TEST(ServedFramesRules, MatchExactHostsAndDomainsOnHttpsOnly) {
  ServedFrames frames{{"www.kivsite.test"}, {"player.kivplay.test"}, {"kestrune.live"}};
  // Each row gives an origin, whether it is the site, and whether it is a companion. Port and
  // letter case do not matter, but a subdomain needs the dot: "evilwww.kivsite.test" ends in the
  // listed name and is still refused. "null" is what an opaque origin is written as.
  const std::tuple<const char*, bool, bool> cases[] = {
      {"https://www.kivsite.test", true, false},
      {"https://api.www.kivsite.test:8443", true, false},
      {"https://WWW.KIVSITE.TEST", true, false},
      {"http://www.kivsite.test", false, false},
      {"https://evilwww.kivsite.test", false, false},
      {"https://www.kivsite.test.evil.example", false, false},
      {"https://player.kivplay.test", false, true},
      {"https://x.player.kivplay.test", false, false},
      {"https://a.kestrune.live", false, true},
      {"https://kestrune.live", false, true},
      {"https://pull-flv.kestrune.live.evil.example", false, false},
      {"null", false, false},
      {"", false, false},
  };
  for (const auto& [origin, site, companion] : cases) {
    EXPECT_EQ(frames.servesSite(origin), site) << origin;
    EXPECT_EQ(frames.servesCompanion(origin), companion) << origin;
  }
}

TEST_F(ChromiumLayer, XhrHookSendsTheRequestWhereTheShellSays) {
  auto webView = start();
  runSync(context,
          webView->setAjaxInterceptor(
              [](AjaxRequest request) -> boost::asio::awaitable<std::optional<std::string>> {
                if (request.url.find("/api/") == std::string::npos) co_return std::nullopt;
                std::string header = request.headers.empty() ? ""
                                                             : request.headers[0].first + "=" +
                                                                   request.headers[0].second;
                co_return "data:application/json," + std::string(R"({"via":"shell","method":")") +
                    request.method + R"(","header":")" + header + "\"}";
              }));
  load(*webView, site("/layer/plain.html"));
  // Wraps an XMLHttpRequest in a promise. The header is set between open and send, so the hook can
  // report it only if it collects headers until the request is sent.
  const char* xhr = R"((url) => new Promise(resolve => { const x = new XMLHttpRequest();
      x.open('GET', url); x.setRequestHeader('X-Test', '1'); x.onload = () => resolve(x.responseText);
      x.onerror = () => resolve('error'); x.send(); }))";
  // The response text is itself JSON, so it is parsed before comparing and the order of its keys
  // does not matter.
  EXPECT_EQ(
      Json::parse(eval(*webView, std::string("(") + xhr + ")('/api/ping')").get<std::string>()),
      Json::parse(R"({"via":"shell","method":"GET","header":"X-Test=1"})"));
  auto untouched =
      eval(*webView, std::string("(") + xhr + ")('/layer/second.html')").get<std::string>();
  EXPECT_NE(untouched.find("The second page."), std::string::npos);
}

TEST_F(ChromiumLayer, HistoryEventsReportNavigationsPushStateAndReloads) {
  auto webView = start();
  std::vector<std::pair<std::string, bool>> visits;
  webView->onHistoryUpdate = [&](const std::string& url, bool reload) {
    visits.emplace_back(url, reload);
  };
  load(*webView, site("/layer/plain.html"));
  EXPECT_FALSE(runSync(context, webView->canGoBack()))
      << "the blank start document is no page to go back to";
  eval(*webView, "history.pushState({}, '', '/live/42'); true");
  // The first visit is the load itself, the second the pushState, which changes the address
  // without loading anything.
  test::runUntil(context, [&] { return visits.size() == 2; });
  bool stopped = false;
  // Set only after the first load is over, so that only the reload can raise the flag.
  webView->onLoadStop = [&](const std::string&) { stopped = true; };
  runSync(context, webView->reload());
  test::runUntil(context, [&] { return stopped; });
  ASSERT_EQ(visits.size(), 3u);
  EXPECT_EQ(visits[0], (std::pair<std::string, bool>{site("/layer/plain.html"), false}));
  EXPECT_EQ(visits[1], (std::pair<std::string, bool>{site("/live/42"), false}));
  // The reload is a visit of its own, told apart by its flag, and it stays on the pushed address.
  EXPECT_TRUE(visits[2].second) << visits[2].first;
  EXPECT_EQ(webView->currentUrl(), site("/live/42"));
  EXPECT_TRUE(runSync(context, webView->canGoBack()));
  load(*webView, site("/layer/second.html"));
  // The load of the second page has raised the flag again, so it is lowered before going back.
  stopped = false;
  runSync(context, webView->goBack());
  test::runUntil(context, [&] { return stopped; });
  // The history is now plain, /live/42, second. One step back from the last entry lands on
  // /live/42 and leaves the second page ahead.
  EXPECT_EQ(webView->currentUrl(), site("/live/42"));
  EXPECT_TRUE(runSync(context, webView->canGoForward()));
}

TEST_F(ChromiumLayer, PopUpsAreReportedAndNeverStayOpen) {
  auto webView = start();
  std::vector<std::string> asked;
  webView->onCreateWindow = [&](const std::string& url, bool) { asked.push_back(url); };
  load(*webView, site("/layer/plain.html"));
  eval(*webView, "window.open('https://www.kivsite.test/layer/second.html', '_blank'); true");
  test::runUntil(context, [&] { return asked.size() == 1; });
  EXPECT_EQ(asked[0], site("/layer/second.html"));
  // Gives the pop-up time to go away, or to show itself if it were to stay.
  test::runFor(context, 500ms);
  auto targets = runSync(context, browser->connection().call(cdp::kTargetGetTargets));
  int pages = 0;
  // Each comparison adds 0 or 1; the single page left is the view's own.
  for (const auto& target : targets["targetInfos"]) pages += target["type"] == "page";
  EXPECT_EQ(pages, 1);
}

// What the shell learns of loads costs the page's sockets nothing: no frame of
// theirs crosses the pipe, while failed resources and documents are still told.
TEST_F(ChromiumLayer, LoadsAndFailuresAreToldWithoutWatchingThePagesSockets) {
  auto webView = start();
  int socketEvents = 0;
  // Chromium sends these events only on sessions where the Network domain is enabled. Fifty
  // messages each way would raise the count at once if it were on for the page.
  std::vector<int> listeners;
  for (const char* event : {"Network.webSocketCreated", "Network.webSocketFrameSent",
                            "Network.webSocketFrameReceived"}) {
    listeners.push_back(
        browser->connection().on(event, [&](const Json&, const std::string&) { ++socketEvents; }));
  }
  std::vector<std::string> starts;
  webView->onLoadStart = [&](const std::string& url) { starts.push_back(url); };
  std::vector<LoadError> errors;
  webView->onLoadError = [&](const LoadError& e) { errors.push_back(e); };
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(starts, std::vector<std::string>{site("/layer/plain.html")});

  // Resolves only after 50 echoes of 1 KiB messages have come back, so the socket has carried real
  // traffic in both directions before the count of events is checked.
  auto echoed = eval(*webView, R"((async () => {
    const socket = new WebSocket('wss://www.kivsite.test/im-api/ws');
    await new Promise((ok, fail) => { socket.onopen = ok; socket.onerror = fail; });
    let got = 0;
    const all = new Promise(done => socket.onmessage = () => { if (++got === 50) done(); });
    for (let i = 0; i < 50; ++i) socket.send('x'.repeat(1024));
    await all;
    socket.close();
    return got;
  })())");
  EXPECT_EQ(echoed, 50);
  eval(*webView, "history.pushState({}, '', '/layer/pushed'); true");
  EXPECT_EQ(starts.size(), 1u) << "a same-document navigation loads nothing";

  struct Case {
    std::string script;
    std::string url;
    LoadErrorType type;
    std::string description;
  };
  // Names under .invalid are reserved never to resolve, so the lookup fails on any machine. Each
  // script returns true at once and the failure is awaited through onLoadError.
  const std::vector<Case> cases = {
      {"new Image().src = 'https://nowhere.invalid/a.png'; true", "https://nowhere.invalid/a.png",
       LoadErrorType::hostLookup, "net::ERR_NAME_NOT_RESOLVED"},
      {"fetch('https://nowhere.invalid/api').catch(() => 0); true", "https://nowhere.invalid/api",
       LoadErrorType::hostLookup, "net::ERR_NAME_NOT_RESOLVED"},
  };
  for (const auto& c : cases) {
    errors.clear();
    eval(*webView, c.script);
    test::runUntil(context, [&] { return !errors.empty(); });
    EXPECT_EQ(errors[0].url, c.url);
    EXPECT_EQ(errors[0].type, c.type) << c.url;
    EXPECT_EQ(errors[0].description, c.description) << c.url;
    EXPECT_FALSE(errors[0].isMainFrame) << c.url;
  }
  // An answer with an HTTP error is no failure to load.
  errors.clear();
  // A 404 is still an answer: the fetch resolves with a status, and the time that follows would
  // let a wrongly reported error arrive.
  eval(*webView, "fetch('/no-such-file').then(r => r.status)");
  test::runFor(context, 300ms);
  EXPECT_TRUE(errors.empty());

  errors.clear();
  runSync(context, webView->loadUrl("https://nowhere.invalid/"));
  test::runUntil(context, [&] { return !errors.empty(); });
  EXPECT_TRUE(errors[0].isMainFrame);
  EXPECT_EQ(errors[0].description, "net::ERR_NAME_NOT_RESOLVED");
  // A document load is announced as started even when it then fails at the name lookup.
  EXPECT_EQ(starts.back(), "https://nowhere.invalid/");
  EXPECT_EQ(socketEvents, 0);
  // The listeners refer to socketEvents, a local, and must be gone before it is.
  for (int id : listeners) browser->connection().off(id);
}

TEST_F(ChromiumLayer, HeadersGivenWithALoadGoWithItsDocumentOnly) {
  auto webView = start();
  HeaderList headers{{"User-Agent", "KivTest/1"}};
  runSync(context, webView->loadUrl(site("/layer/plain.html"), headers));
  test::runUntil(context, [&] { return eval(*webView, "document.readyState") == "complete"; });
  auto seen = world.site().seenRequests();
  // The document is looked up by its target, as the page may have made other requests after it.
  auto document = std::find_if(seen.begin(), seen.end(),
                               [](const auto& r) { return r.target == "/layer/plain.html"; });
  ASSERT_NE(document, seen.end());
  EXPECT_EQ(document->userAgent, "KivTest/1");
  // The query gives this request a target of its own, so it cannot be taken for the document's.
  eval(*webView, "fetch('/layer/plain.html?again').then(r => r.status)");
  // The first list was copied before the fetch and does not hold it. Assigning anew also
  // invalidates the iterator document, which must not be used from here on.
  seen = world.site().seenRequests();
  EXPECT_NE(seen.back().userAgent, "KivTest/1") << "the page's own requests keep Chromium's";
  EXPECT_FALSE(seen.back().userAgent.empty());
}

TEST_F(ChromiumLayer, CookiesThePageSetsAreReadForTheUrl) {
  auto webView = start();
  // The source is set through a free function and outlasts the test body unless it is taken back,
  // which the last line does.
  setWebViewCookieSource(browser);
  load(*webView, site("/layer/plain.html"));
  // With no cookie stored there is no header at all, rather than an empty one.
  EXPECT_FALSE(runSync(context, webViewCookieHeader(site("/"))));
  eval(*webView, "document.cookie = 'a=1; path=/'; document.cookie = 'b=2; path=/'; true");
  // The page's writes reach the store a moment later. Chromium gives cookies of one
  // path in no fixed order; the header keeps the order given.
  std::optional<std::string> header;
  // Both cookies together, "a=1; b=2", make 8 characters in either order, while one alone makes 3.
  // The length therefore tells when the second write has arrived.
  test::runUntil(context, [&] {
    header = runSync(context, webViewCookieHeader(site("/")));
    return header && header->size() == 8;
  });
  EXPECT_TRUE(header == "a=1; b=2" || header == "b=2; a=1") << header.value_or("none");
  EXPECT_FALSE(runSync(context, webViewCookieHeader("https://elsewhere.kivplay.test/")));
  setWebViewCookieSource(nullptr);
}

// An answer given instead that Chromium will not take (a status it knows no
// phrase for, with none given, as over HTTP/2) leaves the page the site's own.
TEST_F(ChromiumLayer, AnAnswerChromiumRefusesLeavesThePageTheSitesOwn) {
  test::LogCapture log;
  auto webView = start();
  auto watches = [](const InterceptedRequest& request) {
    return request.url.find("/api/ping") != std::string::npos;
  };
  auto instead = [](FetchedAnswer,
                    WebView::BodyReader) -> boost::asio::awaitable<std::optional<CustomResponse>> {
    // The body differs from the site's on purpose: code 1 would mean the replacement was taken,
    // while the 0 expected below can only be the site's own answer.
    co_return CustomResponse{599, "", "application/json", "", {}, "{\"code\":1}"};
  };
  runSync(context, webView->setAnswerReviewer(watches, instead));
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(eval(*webView, "fetch('/api/ping').then(r => r.json()).then(j => j.code)"), 0);
  EXPECT_TRUE(log.has("[kiv-webview] answer not replaced: "));
}

TEST_F(ChromiumLayer, NavigationPolicyCancelsWhatItRefuses) {
  auto webView = start();
  std::vector<NavigationRequest> asked;
  runSync(context,
          webView->setNavigationPolicy(
              [&](NavigationRequest request) -> boost::asio::awaitable<NavigationDecision> {
                asked.push_back(request);
                co_return request.url.find("second") != std::string::npos
                    ? NavigationDecision::cancel
                    : NavigationDecision::allow;
              }));
  load(*webView, site("/layer/plain.html"));
  eval(*webView, "document.getElementById('link').click(); true");
  // The first question is about the load of the page, the second about the clicked link.
  test::runUntil(context, [&] { return asked.size() == 2; });
  // Had the refusal not held, the address would change within this time.
  test::runFor(context, 300ms);
  EXPECT_EQ(webView->currentUrl(), site("/layer/plain.html"));
  EXPECT_EQ(asked[1].navigationType, "anchorClick");
  EXPECT_TRUE(asked[1].isMainFrame);
}

TEST_F(ChromiumLayer, AChromiumThatDiesIsReportedAndNothingWaits) {
  auto webView = start();
  load(*webView, site("/layer/plain.html"));
  std::optional<int> status;
  // Registered before the kill, so that the exit cannot go by unheard.
  browser->onExit([&](int s) { status = s; });
  ::kill(browser->pid(), SIGKILL);
  test::runUntil(context, [&] { return status.has_value(); });
  EXPECT_FALSE(browser->running());
  // Evaluating in a dead browser completes with an empty result; if it waited for an answer,
  // runSync would have nothing to end it.
  EXPECT_FALSE(runSync(context, webView->evaluate("1 + 1")));
}

}  // namespace
}  // namespace kiv
