#include "my_app/web_shell_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <map>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/webview_bound_host_loader.hpp"
#include "alidns/webview_image_debug.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "base/text.hpp"
#include "platform/cdp/cdp_protocol.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "site_server.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/recording_ui.hpp"
#include "support/rogue_site.hpp"
#include "support/web_shell_fixture.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

using test::WebShell;

TEST_F(WebShell, ShowsTheSiteThroughTheEndpointAndRecordsTheVisit) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  ASSERT_TRUE(webView);
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite");
  auto& nav = WebViewNavState::instance();
  EXPECT_EQ(nav.currentPageUrl, "https://www.kivsite.test/?ref=ios");
  EXPECT_EQ(nav.visits().back(), "https://www.kivsite.test/?ref=ios");

  // The app changes its route and sets its narrow viewport again; the shell
  // records the route and the layout goes back to desktop width.
  eval(*webView, "document.querySelector('nav a[data-route=\"/match/1\"]').click(); true");
  test::runUntil(context,
                 [&] { return nav.visits().back() == "https://www.kivsite.test/match/1"; });
  test::runUntil(context, [&] { return !ui.toolbars.empty() && ui.toolbars.back().canGoBack; });
  test::runUntil(
      context,
      [&] {
        return eval(*webView, "document.querySelector('meta[name=\"viewport\"]').content")
                   .get<std::string>()
                   .rfind("width=1280", 0) == 0;
      },
      3s);
}

TEST_F(WebShell, TheToolbarsReloadReloadsEvenRightAfterALoad) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  for (int press = 0; press < 2; ++press) {
    eval(*webView, "window.__beforeReload = true");
    shell->_reload();
    test::runUntil(
        context, [&] { return eval(*webView, "window.__beforeReload === undefined") == true; }, 5s);
  }
  EXPECT_EQ(webView->currentUrl(), "https://www.kivsite.test/?ref=ios");
}

TEST_F(WebShell, AnExternalLinkAsksAndStayingKeepsThePage) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // The click has to wait until the hook is in the page, because a click before that would not be
  // caught by it. The double negation makes the result a plain boolean that can be compared with
  // true.
  test::runUntil(context, [&] { return eval(*webView, "!!window.__dohExternalLinkHook") == true; });
  eval(*webView, "document.getElementById('outside').click(); true");
  test::runUntil(context, [&] { return ui.asked.size() == 1; });
  EXPECT_EQ(ui.asked[0], "https://partner.example/promo");
  // Answering false plays the user who declines. The pause after it gives a wrong navigation time
  // to show up before the address is checked.
  ui.answers[0](false);
  test::runFor(context, 300ms);
  EXPECT_EQ(webView->currentUrl(), "https://www.kivsite.test/?ref=ios");
  EXPECT_TRUE(ui.opened.empty());

  bool stopped = false;
  // The handler is set before the click. If the load ended before it was in place, the flag would
  // stay false and the wait would run out.
  webView->onLoadStop = [&](const std::string&) { stopped = true; };
  runSync(context, webView->evaluate("document.getElementById('inside').click(); true"));
  test::runUntil(context, [&] { return stopped; });
  EXPECT_EQ(webView->currentUrl(), "https://www.kivsite.test/layer/second.html");
  EXPECT_EQ(ui.asked.size(), 1u) << "links inside the site ask nothing";
}

TEST_F(WebShell, AHostLookupFailureOnTheSiteIsRetriedOncePerFifteenSeconds) {
  test::LogCapture log;
  Clock::freeze();
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // A binding that is no address: the shell's fetch and Chromium's connection
  // both fall back to the system resolver, which does not know the site.
  dns->hostIpBinding.set(testworld::kSiteHost, "not-an-address");
  std::string lost = "https://lost.www.kivsite.test:2/";
  runSync(context, webView->loadUrl(lost));
  test::runUntil(context, [&] { return log.count("[doh-webview] error: " + lost) == 2; });
  test::runFor(context, 500ms);
  EXPECT_EQ(log.count("[doh-webview] error: " + lost), 2) << "one retry, then only the log";
  EXPECT_TRUE(log.has(" type=HOST_LOOKUP desc=net::ERR_NAME_NOT_RESOLVED"));
  Clock::advance(15s);
  runSync(context, webView->loadUrl(lost));
  test::runUntil(context, [&] { return log.count("[doh-webview] error: " + lost) == 4; });
}

TEST_F(WebShell, AScriptOrARedirectLeavingTheSiteIsStoppedWithoutAsking) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  const std::string page = "https://www.kivsite.test/?ref=ios";
  // The marker lives in the document's own script state. A reload, or a trip away and back, would
  // bring the same address but lose the marker, so checking both shows that this very document
  // stayed.
  eval(*webView, "window.stillHere = true; location.href = 'https://elsewhere.example/'; true");
  test::runFor(context, 1s);
  EXPECT_EQ(eval(*webView, "location.href + ' ' + window.stillHere"), page + " true");

  // The site sends the page off in two hops.
  eval(*webView, "location.href = '/go-away'; true");
  // Counts the requests for the second hop; the comparison adds 1 for a match and 0 otherwise.
  auto hops = [&] {
    int seen = 0;
    for (const auto& request : world.site().seenRequests()) seen += request.target == "/go-away-2";
    return seen;
  };
  // Waiting for the second hop at the site proves that the redirect was really followed that far.
  // Without it, the unchanged page could simply mean that the navigation had not begun.
  test::runUntil(context, [&] { return hops() > 0; });
  test::runFor(context, 500ms);
  EXPECT_EQ(eval(*webView, "location.href + ' ' + window.stillHere"), page + " true");
  EXPECT_EQ(webView->currentUrl(), page);
  EXPECT_TRUE(ui.asked.empty()) << "nothing the user did: nothing to ask";
}

TEST_F(WebShell, ARendererThatKeepsCrashingIsReloadedThreeTimesAMinuteThenTheErrorPageShows) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto& connection = test::chromiumOf(environment->webViewEnvironment)->connection();
  for (int crash = 1; crash <= 3; ++crash) {
    connection.post("Page.crash", Json::object(), test::chromiumOf(webView)->sessionId());
    test::runUntil(context,
                   [&] { return log.count("[kiv] renderer crashed, reloading") == crash; });
    test::runUntil(context, [&] {
      return runSync(context, webView->evaluate("document.title")) == Json("Kivsite");
    });
  }
  connection.post("Page.crash", Json::object(), test::chromiumOf(webView)->sessionId());
  test::runUntil(context, [&] { return !ui.failures.empty(); });
  EXPECT_EQ(ui.failures[0].error, "renderer crashed");
  EXPECT_EQ(log.count("[kiv] renderer crashed, reloading"), 3);

  // A minute on, the budget is back.
  shell->_retryLoad();
  test::runUntil(context, [&] { return ui.contents.back() == ShellContent::webView; });
  Clock::advance(61s);
  connection.post("Page.crash", Json::object(), test::chromiumOf(webView)->sessionId());
  test::runUntil(context, [&] { return log.count("[kiv] renderer crashed, reloading") == 4; });
}

TEST_F(WebShell, GoingBackToAStreamPageLoadsTheSiteAfresh) {
  test::LogCapture log;
  Clock::freeze();
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto stops = [&](const std::string& url) {
    return log.count("[doh-webview] loadStop: " + url + "\n");
  };
  std::string entry = "https://www.kivsite.test/?ref=ios";
  std::string stream = "https://www.kivsite.test/live/7";
  runSync(context, webView->loadUrl(stream));
  test::runUntil(context, [&] { return stops(stream) == 1; });
  runSync(context, webView->loadUrl("https://www.kivsite.test/layer/plain.html"));
  test::runUntil(context, [&] { return stops("https://www.kivsite.test/layer/plain.html") == 1; });
  Clock::advance(9s);  // past the guard against loading the main document twice
  runSync(context, shell->_goBack());
  test::runUntil(context, [&] { return stops(stream) == 2 && stops(entry) == 2; });
  test::runFor(context, 300ms);
  EXPECT_EQ(stops(entry), 2) << "one fresh load after the step back, no more";
}

TEST_F(WebShell, PageLogLinesAreJoinedFilteredAndKeptOffTheLogFile) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // Capturing starts after the site is up, so output from the start does not mix with the two
  // lines under test.
  testing::internal::CaptureStdout();
  // The arguments are joined with spaces, giving "upload 3 true". This line is filtered out, while
  // the next one, which contains FAILED, is printed. Waiting for the handler's promise keeps the
  // capture from being read before the handler has answered.
  eval(*webView, "kivBridge.callHandler('kivLog', 'upload', 3, true).then(() => true)");
  eval(*webView, "kivBridge.callHandler('kivLog', 'upload FAILED', 3, true).then(() => true)");
  auto console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("[kiv-webview] upload 3 true"), std::string::npos);
  EXPECT_NE(console.find("[kiv-webview] upload FAILED 3 true\n"), std::string::npos);
  EXPECT_FALSE(log.has("upload FAILED")) << "page lines reach the console only";
}

TEST_F(WebShell, AnEndpointReadyFromTheStartShowsProgressNeverThePanel) {
  // The order is the reverse of the other tests: the endpoint is known before the shell starts, so
  // there is no waiting phase in which the panel would be shown.
  runSync(context, dns->runAliDnsBootstrap());
  shell->start();
  test::runUntil(context, [&] { return dns->shellPageLoaded; });
  ASSERT_FALSE(ui.contents.empty());
  EXPECT_EQ(ui.contents.front(), ShellContent::progress);
  EXPECT_EQ(std::count(ui.contents.begin(), ui.contents.end(), ShellContent::panel), 0);
  EXPECT_EQ(ui.contents.back(), ShellContent::webView);
  // The key joins host and address with a bar, so a change of either one gives a different key.
  EXPECT_EQ(shell->loadedEndpointKey(), "www.kivsite.test|" + world.siteAddress());
}

TEST_F(WebShell, ABlankStopRightAfterTheMainDocumentStandsForIt) {
  test::LogCapture log;
  Clock::freeze();
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto& nav = WebViewNavState::instance();
  int blankStops = 0;
  auto blankStop = [&] {
    dns->shellPageLoaded = false;
    runSync(context, webView->loadUrl("about:blank"));
    ++blankStops;
    test::runUntil(context,
                   [&] { return log.count("[doh-webview] loadStop: about:blank") == blankStops; });
    test::runFor(context, 100ms);
  };
  blankStop();
  EXPECT_TRUE(dns->shellPageLoaded) << "within 30 s the blank stop is the site's page";
  EXPECT_EQ(nav.currentPageUrl, dns->mainDocumentLoadUrl());
  EXPECT_EQ(nav.visits().back(), dns->mainDocumentLoadUrl());
  auto visits = nav.visits().size();
  Clock::advance(31s);
  blankStop();
  EXPECT_FALSE(dns->shellPageLoaded);
  EXPECT_EQ(nav.currentPageUrl, "about:blank");
  EXPECT_EQ(nav.visits().size(), visits) << "blank pages are no visits";
}

TEST_F(WebShell, AMovedAddressKeepsTheBrowserAndThePageAndTheNextConnectionGoesThere) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto browser = test::chromiumOf(environment->webViewEnvironment);
  auto& nav = WebViewNavState::instance();
  eval(*webView, "document.querySelector('nav a[data-route=\"/match/1\"]').click(); true");
  test::runUntil(context, [&] { return nav.currentPageUrl == "https://www.kivsite.test/match/1"; });
  eval(*webView, "window.__sameDocument = true");
  auto changes = log.count("[kiv] endpoint changed");
  auto reloads = log.count("[kiv] endpoint changed, reload ");
  shell->_onAccessEndpointChanged();
  test::runFor(context, 200ms);
  EXPECT_EQ(log.count("[kiv] endpoint changed"), changes) << "same host and address: nothing";

  // The site moves to another address and the old one closes.
  const std::string moved = "127.0.0.98";
  auto certificate =
      world.ca().issue({testworld::kSiteHost, std::string("*.") + testworld::kSiteHost,
                        testworld::kPlayerHost, testworld::kImHost},
                       {});
  auto site =
      testworld::startSiteServer(world.executor(), moved, 443, certificate, testworld::kSiteHost);
  world.site().stop();
  dns->kivAccess.get()->_apply(testworld::kSiteHost, moved, 60, 60, false, false);
  test::runFor(context, 300ms);
  EXPECT_EQ(log.count("[kiv] endpoint changed: https://www.kivsite.test @ " + moved +
                      "; new connections go there"),
            1);
  EXPECT_EQ(log.count("[kiv] endpoint changed, reload "), reloads);
  EXPECT_EQ(shell->webView(), webView);
  EXPECT_EQ(environment->webViewEnvironment, browser);
  EXPECT_TRUE(browser->running());
  EXPECT_EQ(eval(*webView, "window.__sameDocument === true"), true) << "the page was not reloaded";
  EXPECT_EQ(shell->loadedEndpointKey(), std::string(testworld::kSiteHost) + "|" + moved);

  // What Chromium fetches itself from the site now reaches the new address.
  eval(*webView,
       "var frame = document.createElement('iframe'); frame.src = "
       "'https://player.kivplay.test/player/frame.html';"
       "document.body.appendChild(frame); true");
  test::runUntil(
      context,
      [&] {
        for (const auto& request : site->seenRequests()) {
          if (request.target == "/player/frame.html") return true;
        }
        return false;
      },
      20s);
  site->stop();
}

TEST_F(WebShell, AfterChromiumIsKilledTheUserIsBackOnTheSamePlayerPageWithItsStream) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  const std::string player = "https://www.kivsite.test/player/1/2/3/456";
  runSync(context, webView->loadUrl(player));
  test::runUntil(context, [&] { return log.count("[kiv-stream] posted mid=456 stream=") == 1; });
  ::kill(test::chromiumOf(environment->webViewEnvironment)->pid(), SIGKILL);
  test::runUntil(
      context, [&] { return shell->webView() && shell->webView() != webView; }, 30s);
  auto fresh = shell->webView();
  test::runUntil(
      context, [&] { return fresh->currentUrl() == player; }, 20s);
  test::runUntil(
      context, [&] { return log.count("[kiv-stream] posted mid=456 stream=") == 2; }, 20s);
  EXPECT_TRUE(log.has("[kiv] resume " + player));
}

// Frames of other origins inside the site's page, one on a host holding a
// stream marker, one unrelated: neither finds anything the shell adds, nothing
// they call is answered or reaches the site, and the history stays as it was.
TEST_F(WebShell, FramesOfOtherOriginsGetNothingOfTheShellAndReachNothing) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  std::vector<std::string> probes;
  auto shellsOwn = webView->onConsoleMessage;
  webView->onConsoleMessage = [&](ConsoleLevel level, const std::string& text) {
    if (text.rfind("probe ", 0) == 0) probes.push_back(text);
    if (shellsOwn) shellsOwn(level, text);
  };
  auto& nav = WebViewNavState::instance();
  eval(*webView, "location.href = '/layer/probe-host.html'; true");
  test::runUntil(
      context, [&] { return probes.size() == 2; }, 20s);
  test::runFor(context, 500ms);  // anything answered late would be here by now
  auto visits = nav.visits();
  std::sort(probes.begin(), probes.end());
  const char* nothing =
      R"({"found":[],"patched":[],"results":["kivLog unreachable","kivBoundFetch unreachable",)"
      R"("kivRequestMatch unreachable","kivOnPlayerIframeReady unreachable","imageDebug unreachable",)"
      R"("kivNavSync unreachable","promptExternal unreachable","kivPickImage unreachable",)"
      R"("__kivFullscreen unreachable","__kivDevTools unreachable","__kivAjax unreachable"]})";
  EXPECT_EQ(probes[0], std::string("probe ads.kivads.test ") + nothing);
  EXPECT_EQ(probes[1], std::string("probe pull-flv.kivcdn.test ") + nothing);
  for (const auto& seen : world.site().seenRequests())
    EXPECT_EQ(seen.target.find("from=probe"), std::string::npos);
  for (const auto& visit : visits) EXPECT_EQ(visit.find("from-probe"), std::string::npos) << visit;
  EXPECT_EQ(eval(*webView, "typeof kivBridge"), "object") << "the site's own page keeps its bridge";
}

TEST_F(WebShell, ThePagesApiCallsGoThroughTheShell) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto fetched = eval(*webView, R"(fetch('/prod-api/echo', {method: 'PUT', body: {a: 1}})
      .then(r => r.text().then(t => [r.status, JSON.parse(t)])))");
  EXPECT_EQ(fetched[0], 200);
  EXPECT_EQ(fetched[1]["method"], "PUT");
  EXPECT_EQ(fetched[1]["body"], R"({"a":1})");
  EXPECT_EQ(fetched[1]["contentType"], "application/json;charset=UTF-8");

  // A POST outside the chat API is left to the XHR hook, which answers with a data URL.
  const char* xhr =
      R"((method, url, body) => new Promise(resolve => { const x = new XMLHttpRequest();
      x.open(method, url); x.setRequestHeader('X-Kiv-Test', 'yes');
      x.onload = () => resolve(x.responseText); x.onerror = () => resolve('error'); x.send(body); }))";
  auto posted = eval(*webView, std::string("(") + xhr + ")('POST', '/prod-api/echo', 'p=1')");
  auto echo = Json::parse(posted.get<std::string>());
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], "p=1");
  EXPECT_EQ(echo["custom"], "yes");
  auto chat = eval(*webView, std::string("(") + xhr + ")('POST', '/im-api/user', '')");
  EXPECT_EQ(Json::parse(chat.get<std::string>())["data"]["user_uid"], 7);
  EXPECT_TRUE(log.has("[kiv-im] api ok /im-api/user")) << "chat POSTs take the bridge";

  EXPECT_EQ(eval(*webView,
                 "kivBridge.callHandler('kivBoundFetch', '/prod-api/echo').then(t => "
                 "JSON.parse(t).method)"),
            "GET");
  EXPECT_TRUE(
      eval(*webView, "kivBridge.callHandler('kivBoundFetch', '  ').then(t => t === null)") == true);
}

// The page's uploads reach the site exactly as Chromium encodes them: the
// multipart body byte for byte under the page's own boundary.
TEST_F(WebShell, AnUploadReachesTheSiteAsTheBrowserEncodesIt) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // The click below has to reach the shell's picker, so it waits until the page reports the bridge
  // as installed.
  test::runUntil(context, [&] { return eval(*webView, "!!window.__kivFilePickBridge") == true; });
  // The length is given because the data contains a NUL, at which a plain conversion would stop;
  // 16 counts the literal's own final NUL too. The bytes are awkward on purpose of the check: some
  // are not valid UTF-8, and the dashes and line break at the end resemble a multipart delimiter.
  const std::string image("\x89PNG\r\n\x1a\n\0\xff\xfe--\r\n", 16);
  eval(*webView, "document.querySelector('.van-uploader span').click(); true");
  test::runUntil(context, [&] { return ui.pickAnswers.size() == 1; });
  ui.pickAnswers[0](PickedImage{"photo.png", "image/png", encodeBase64(image)});
  test::runUntil(context, [&] {
    return eval(*webView, "document.querySelector('.van-uploader input').files.length") == 1;
  });

  // The site's uploader sends the picked file with a text field, by XHR and by fetch.
  auto answers = eval(*webView, R"((async () => {
      const file = document.querySelector('.van-uploader input').files[0];
      const form = () => { const f = new FormData(); f.append('note', 'h\u00e9llo'); f.append('image', file); return f; };
      const byXhr = await new Promise(resolve => { const x = new XMLHttpRequest(); x.open('POST', '/prod-api/upload');
          x.onload = () => resolve(x.responseText); x.onerror = () => resolve('error'); x.send(form()); });
      const byFetch = await fetch('/prod-api/upload', {method: 'POST', body: form()}).then(r => r.text());
      return [byXhr, byFetch]; })())");
  // The first answer came by XHR and the second by fetch. Both have to satisfy the same checks,
  // with a separate form built for each.
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& answer : answers) {
    auto received = Json::parse(answer.get<std::string>());
    EXPECT_EQ(received["method"], "POST");
    auto type = received["contentType"].get<std::string>();
    const std::string prefix = "multipart/form-data; boundary=----WebKitFormBoundary";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    // The browser invents a boundary for each form, so it is read from the header. A delimiter in
    // the body is that boundary with two more dashes in front, and the closing one has two dashes
    // after it as well.
    auto boundary = "--" + type.substr(type.find('=') + 1);
    std::string expected =
        boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nh\xc3\xa9llo\r\n" +
        boundary +
        "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"photo.png\"\r\n" +
        "Content-Type: image/png\r\n\r\n" + image + "\r\n" + boundary + "--\r\n";
    // The site returns the body as base64 inside its JSON, so bytes that are not valid text
    // survive and can be compared exactly.
    EXPECT_EQ(decodeBase64(received["body"].get<std::string>()), expected);
  }
}

// A login through the API leaves its cookies in the web view, as a browser
// would keep them, and the page's later calls carry them unless it asks not to.
// An answer that is no text reaches the page byte for byte, with its type, on
// every road: fetch, an XHR the patch leaves to the hook, and the hook's own.
TEST_F(WebShell, BinaryApiAnswersReachThePageByteForByte) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto seen = eval(*webView, R"((async () => {
      const sum = buffer => Array.from(new Uint8Array(buffer)).every((b, i) => b === i) ? new Uint8Array(buffer).length : -1;
      const r = await fetch('/prod-api/bytes');
      const viaFetch = [sum(await r.arrayBuffer()), r.headers.get('content-type')];
      const blob = await (await fetch('/prod-api/bytes')).blob();
      const viaXhr = await new Promise(resolve => { const x = new XMLHttpRequest();
        x.open('GET', '/prod-api/bytes'); x.responseType = 'arraybuffer';
        x.onload = () => resolve(sum(x.response)); x.send(); });
      return [viaFetch, blob.size, blob.type, viaXhr];
    })())");
  EXPECT_EQ(seen, Json::parse(
                      R"([[256, "application/x-protobuf"], 256, "application/x-protobuf", 256])"));
  auto asked = world.site().seenRequests();
  EXPECT_EQ(std::count_if(asked.begin(), asked.end(),
                          [](const auto& request) { return request.target == "/prod-api/bytes"; }),
            3)
      << "each call reaches the site once, as from a browser";
}

TEST_F(WebShell, CookiesOfApiCallsAreTheWebViewsOwn) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // Answers the text; the page sees its own URL, whichever road the call took.
  const std::string xhr =
      R"(((method, url, body) => new Promise(resolve => { const x = new XMLHttpRequest();
      x.open(method, url); x.onload = () => resolve(x.responseURL === new URL(url, location.href).href ?
      x.responseText : 'responseURL ' + x.responseURL); x.send(body); })))";
  auto text = [&](const std::string& script) { return eval(*webView, script).get<std::string>(); };
  auto fetched = [&](const std::string& script) { return Json::parse(text(script)); };

  // Asked to go without credentials, the call neither stores nor sends any.
  fetched(
      "fetch('/prod-api/login', {method: 'POST', body: '{}', credentials: 'omit'}).then(r => "
      "r.text())");
  EXPECT_TRUE(runSync(context, webView->cookiesFor(site("/"))).empty());

  EXPECT_EQ(text(xhr + "('POST', '/prod-api/login', '{}')"), R"({"code":0,"data":{"uid":7}})");
  Json query = {{"urls", {site("/")}}};
  auto stored = runSync(
      context, test::chromiumOf(environment->webViewEnvironment)
                   ->connection()
                   .call(cdp::kNetworkGetCookies, query, test::chromiumOf(webView)->sessionId()));
  std::map<std::string, Json> cookies;
  for (const auto& cookie : stored["cookies"]) cookies[cookie["name"].get<std::string>()] = cookie;
  ASSERT_EQ(cookies.size(), 2u) << stored.dump();
  EXPECT_EQ(cookies["kiv_sid"]["value"], "s1");
  EXPECT_EQ(cookies["kiv_sid"]["httpOnly"], true);
  EXPECT_EQ(cookies["kiv_sid"]["secure"], true);
  EXPECT_EQ(cookies["kiv_sid"]["sameSite"], "Lax");
  EXPECT_EQ(cookies["kiv_sid"]["session"], true);
  EXPECT_EQ(cookies["kiv_user"]["session"], false);
  auto lifetime =
      cookies["kiv_user"]["expires"].get<double>() - toEpochMs(Clock::wallNow()) / 1000.0;
  EXPECT_NEAR(lifetime, 3600, 60);
  EXPECT_EQ(eval(*webView, "document.cookie"), "kiv_user=u7")
      << "HttpOnly stays out of the page's reach";

  auto carriesBoth = [](const Json& echo) {
    auto cookie = echo["cookie"].get<std::string>();
    return cookie.find("kiv_sid=s1") != std::string::npos &&
           cookie.find("kiv_user=u7") != std::string::npos;
  };
  auto byFetch = fetched("fetch('/prod-api/echo').then(r => r.text())");
  EXPECT_EQ(byFetch["referer"], "https://www.kivsite.test") << "the shell made the call";
  EXPECT_TRUE(carriesBoth(byFetch)) << byFetch.dump();
  auto byXhr = fetched(xhr + "('POST', '/prod-api/echo', 'p=1')");
  EXPECT_EQ(byXhr["referer"], "https://www.kivsite.test") << "the shell made the call";
  EXPECT_TRUE(carriesBoth(byXhr)) << byXhr.dump();
  EXPECT_EQ(fetched("fetch('/prod-api/echo', {credentials: 'omit'}).then(r => r.text())")["cookie"],
            "");
}

// Query text that RFC 3986 refuses but browsers send keeps the call on the
// proxy, with its repairs, and reaches the site as the page wrote it.
TEST_F(WebShell, ApiUrlsGoOutAsThePageWroteThem) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // Contains raw brackets, a bar, a caret and a percent sign with no digits after it, none of
  // which strict URL syntax allows in a query.
  const std::string query = "?ids[]=1&x=a|b^c%";
  // Confirms first that the browser's own URL parser leaves this query as written. A difference in
  // the target seen by the site would then come from the shell.
  auto written = eval(*webView, "(u => u.pathname + u.search)(new URL('/prod-api/echo" + query +
                                    "', location.href))");
  EXPECT_EQ(written, "/prod-api/echo" + query);
  auto fetched =
      Json::parse(eval(*webView, "fetch('/prod-api/echo" + query + "').then(r => r.text())")
                      .get<std::string>());
  EXPECT_EQ(fetched["target"], "/prod-api/echo" + query);
  EXPECT_EQ(fetched["referer"], "https://www.kivsite.test") << "the shell made the call";
  auto posted = Json::parse(eval(*webView,
                                 "new Promise(resolve => { const x = new XMLHttpRequest(); "
                                 "x.open('POST', '/prod-api/echo" +
                                     query +
                                     "'); "
                                     "x.onload = () => resolve(x.responseText); x.send('p=1'); })")
                                .get<std::string>());
  EXPECT_EQ(posted["target"], "/prod-api/echo" + query);
  EXPECT_EQ(posted["referer"], "https://www.kivsite.test");
  auto chat = Json::parse(
      eval(*webView, "fetch('/im-api/user" + query + "').then(r => r.text())").get<std::string>());
  EXPECT_EQ(chat["data"]["user_uid"], 7) << "the chat repair still applies";
  // The newline right after the path shows that the query is left out of this log line.
  EXPECT_TRUE(log.has("[kiv-im] api ok /im-api/user\n"));
}

TEST_F(WebShell, ImagesAreFetchedByTheShellMovedToHttpsAndRetriedOnce) {
  startAndWaitForTheSite();
  auto webView = shell->webView();
  auto& images = WebViewImageDebug::instance();
  images.clear();
  load(*webView, "https://www.kivsite.test/layer/images.html");
  auto logged = [&](const std::string& message, const std::string& urlPart) {
    for (const auto& entry : images.entries()) {
      if (entry.message == message && entry.url.value_or("").find(urlPart) != std::string::npos)
        return true;
    }
    return false;
  };
  test::runUntil(context, [&] { return logged("自动重试加载", "/img/missing.png?_dohrt="); });
  EXPECT_TRUE(logged("页面 img 加载失败", "/img/missing.png"));
  std::string fetches;
  for (const auto& entry : images.entries()) {
    if (entry.source == "doh") fetches += entry.message + " " + entry.url.value_or("") + "\n";
  }
  EXPECT_NE(fetches.find("/img/plain.png"), std::string::npos) << "the shell fetched the image:\n"
                                                               << fetches;
  EXPECT_EQ(eval(*webView, "document.getElementById('plain').src"),
            "https://www.kivsite.test/img/plain.png");
  test::runUntil(context, [&] {
    return eval(*webView, "(document.getElementById('late') || {}).srcset || ''") ==
           "https://www.kivsite.test/img/l1.png 1x, https://www.kivsite.test/img/l2.png 2x";
  });
  eval(*webView, "kivBridge.callHandler('imageDebug', 'retry', '').then(() => true)");
  bool bareRetry = false;
  for (const auto& entry : images.entries()) {
    bareRetry =
        bareRetry || (entry.source == "page" && entry.level == ImageDebugLevel::warn && !entry.url);
  }
  EXPECT_TRUE(bareRetry) << "a retry report without a URL is logged without one";
}

TEST_F(WebShell, ChatSocketsGoThroughTheLoopbackProxy) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  ASSERT_TRUE(shell->kivWsProxy().port);
  EXPECT_TRUE(log.has("[kiv-ws] proxy 127.0.0.1:" + std::to_string(*shell->kivWsProxy().port)));
  // The page still names the site's own socket address; the tunnel line in the log is what shows
  // that the proxy carried it. A socket error also resolves the promise, so a refused connection
  // fails the comparison instead of hanging.
  auto echoed = eval(*webView, R"(new Promise(resolve => {
      const socket = new WebSocket('wss://www.kivsite.test/im-api/ws');
      socket.onopen = () => socket.send('hello');
      socket.onmessage = e => { resolve(e.data); socket.close(); };
      socket.onerror = () => resolve('error');
    }))");
  EXPECT_EQ(echoed, "hello");
  EXPECT_TRUE(log.has("[kiv-ws] tunnel open /im-api/ws"));
}

TEST_F(WebShell, APlayerPageGetsTheMatchDataPushedIntoItsPlayerFrame) {
  test::LogCapture log;
  startAndWaitForTheSite();
  auto webView = shell->webView();
  // A logged-in user: the shell asks for the match as the page would, with the user's cookies.
  eval(*webView, "fetch('/prod-api/login').then(r => r.status)");
  runSync(context, webView->loadUrl("https://www.kivsite.test/player/1/2/3/456"));
  test::runUntil(context, [&] { return log.has("[kiv-stream] posted mid=456 stream="); });
  std::string detailCookie = "(no request)";
  for (const auto& seen : world.site().seenRequests()) {
    if (seen.target.rfind("/prod-api/match/detail", 0) == 0)
      detailCookie = seen.cookie.value_or("(none)");
  }
  EXPECT_NE(detailCookie.find("kiv_sid=s1"), std::string::npos) << detailCookie;
  EXPECT_NE(detailCookie.find("kiv_user=u7"), std::string::npos) << detailCookie;
  auto info = eval(*webView, "kivBridge.callHandler('kivRequestMatch', ' 456 ')");
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_TRUE(info["live_urls"].is_array());
  EXPECT_TRUE(
      eval(*webView, "kivBridge.callHandler('kivRequestMatch', '').then(v => v === null)") == true);
}

TEST_F(WebShell, APlayerPageNudgesThePrivateChatNowAndAfterThreeAndEightSeconds) {
  Clock::freeze();
  startAndWaitForTheSite();
  auto webView = shell->webView();
  eval(
      *webView,
      "window.__kivEnsurePrivateIm = r => { window.__nudges = (window.__nudges || 0) + 1; }; true");
  auto nudges = [&] { return eval(*webView, "window.__nudges || 0").get<int>(); };
  eval(*webView, "history.pushState({}, '', '/player/1/2/3/456'); true");
  test::runUntil(context, [&] { return nudges() == 1; });
  Clock::advance(3s);
  test::runUntil(context, [&] { return nudges() == 2; });
  eval(*webView, "history.pushState({}, '', '/news'); true");
  test::runUntil(context, [&] {
    return WebViewNavState::instance().currentPageUrl == "https://www.kivsite.test/news";
  });
  Clock::advance(5s);
  test::runFor(context, 300ms);
  EXPECT_EQ(nudges(), 2) << "the page left the player before eight seconds";
}

// The fixed fallback site listens on 127.0.0.1:443 as localhost.
class FixedSiteShell : public WebShell {
 protected:
  FixedSiteShell()
      : fixedWorld(temp / "fixed-world", {.siteAddress = "127.0.0.77", .fixedSite = true}) {
    trustCa(fixedWorld.caFile(), "kestrune-fixed-site");
  }
  testworld::World fixedWorld;
};

// Chromium is lost on a page of the bound site, and the fallback comes before
// the shell is back: the fixed site opens at its own start, not at that page.
TEST_F(FixedSiteShell, APageSavedForResumingIsDroppedWhenTheFixedSiteTakesOver) {
  startAndWaitForTheSite();
  auto& nav = WebViewNavState::instance();
  eval(*shell->webView(), "document.querySelector('nav a[data-route=\"/match/1\"]').click(); true");
  test::runUntil(context, [&] { return nav.currentPageUrl == "https://www.kivsite.test/match/1"; });
  ::kill(test::chromiumOf(environment->webViewEnvironment)->pid(), SIGKILL);
  test::runUntil(
      context, [&] { return !shell->webView(); }, 10s);
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(
      context, [&] { return shell->webView() && dns->fixedSiteMode; }, 30s);
  test::runUntil(
      context, [&] { return shell->webView()->currentUrl().rfind("https://localhost/", 0) == 0; },
      20s);
  EXPECT_EQ(shell->webView()->currentUrl(), "https://localhost/?ref=ios");
}

// The fixed site's browser cannot start: the error page stands with its retry
// (never a progress indicator for ever), and the retry brings the site up once it can.
TEST_F(FixedSiteShell, ABrowserThatCannotStartForTheFixedSiteEndsOnTheErrorPageAndItsRetry) {
  auto browser = temp / "chromium";
  test::writeFile(browser, "#!/bin/sh\necho 'cannot open display' >&2\nexit 1\n");
  std::filesystem::permissions(browser, std::filesystem::perms::owner_all);
  EnvironmentOptions options;
  options.browserPath = browser.string();
  options.dataRoot = temp.path();
  options.headless = true;
  options.processEnvironment = {{"HOME", home().string()}};
  shell->dispose();
  environment = std::make_unique<WebViewEnvironmentHost>(context.get_executor(), *dns, options);
  shell = std::make_shared<WebShellPage>(context.get_executor(), ui, dns, *environment);
  shell->start();
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(
      context, [&] { return !ui.failures.empty(); }, 20s);
  EXPECT_EQ(ui.contents.back(), ShellContent::loadFailure);
  EXPECT_EQ(ui.failures.back().host, "localhost");

  test::writeFile(browser, "#!/bin/sh\nexec /usr/lib/chromium/chromium \"$@\"\n");
  shell->_retryLoad();
  test::runUntil(
      context, [&] { return shell->webView() && dns->shellPageLoaded; }, 30s);
  EXPECT_EQ(shell->webView()->currentUrl(), "https://localhost/?ref=ios");
  EXPECT_EQ(ui.contents.back(), ShellContent::webView);
}

TEST_F(FixedSiteShell, ShowsTheFixedSiteAndLoadsItsPopUpsInPlace) {
  test::LogCapture log;
  shell->start();
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(context, [&] { return dns->shellPageLoaded; });
  auto webView = shell->webView();
  ASSERT_TRUE(webView);
  EXPECT_EQ(webView->currentUrl(), "https://localhost/?ref=ios");
  EXPECT_EQ(eval(*webView, "document.title"), "Kivsite fallback");
  EXPECT_TRUE(log.has("[kiv-debug] native webview https://localhost/"));
  EXPECT_EQ(environment->webViewEnvironmentArguments.value_or("?").find("host-resolver-rules"),
            std::string::npos);

  // A blank pop-up has nothing to show: the page stays.
  runSync(context, webView->evaluate("window.open('about:blank', '_blank'); true"));
  test::runFor(context, 500ms);
  EXPECT_EQ(webView->currentUrl(), "https://localhost/?ref=ios");
  // The page may be gone before the script's answer comes back: only the load counts.
  runSync(context, webView->evaluate("window.open('https://localhost/elsewhere', '_blank'); true"));
  test::runUntil(context, [&] { return webView->currentUrl() == "https://localhost/elsewhere"; });
  EXPECT_TRUE(ui.asked.empty()) << "the fixed site's pop-ups ask nothing";
}

TEST_F(WebShell, TheFixedSiteBehindACertificateNobodyTrustsEndsOnTheErrorPageToo) {
  test::RogueSite rogue(world.executor(), "127.0.0.1", 443);
  shell->start();
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(
      context, [&] { return !ui.failures.empty(); }, 20s);
  EXPECT_EQ(ui.failures[0].host, "localhost");
  EXPECT_TRUE(ui.failures[0].certificate);
  EXPECT_FALSE(dns->shellPageLoaded);
  EXPECT_EQ(rogue.requestsSeen(), 0u) << "no request went past the certificate";
}

// The site's address fails; the load watchdog brings the fixed site.
class DeadSiteShell : public FixedSiteShell {
 protected:
  void startOn(const std::string& address) {
    auto zone = world.defaultZone();
    zone[testworld::kAddressRecord] = {{1, address}};
    world.setZone(zone);
    dns->startLoadFallbackWatchdog();
    shell->start();
    runSync(context, dns->runAliDnsBootstrap());
  }
  void expectTheFixedSiteAtOnce(const std::string& address, const std::string& error) {
    test::LogCapture log;
    startOn(address);
    auto start = std::chrono::steady_clock::now();
    test::runUntil(
        context, [&] { return dns->shellPageLoaded; }, 10s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_TRUE(dns->fixedSiteMode);
    EXPECT_EQ(shell->webView()->currentUrl(), "https://localhost/?ref=ios");
    EXPECT_TRUE(ui.failures.empty()) << "no error page on the way";
    EXPECT_TRUE(log.has("[kiv] fallback fixed site: main document failed: " + error));
  }
  void expectTheFixedSiteAfterTheWatchdog() {
    EXPECT_FALSE(dns->shellPageLoaded);
    Clock::advance(20s);
    test::runUntil(
        context, [&] { return dns->shellPageLoaded; }, 30s);
    EXPECT_TRUE(dns->fixedSiteMode);
    EXPECT_EQ(shell->webView()->currentUrl(), "https://localhost/?ref=ios");
    EXPECT_EQ(ui.contents.back(), ShellContent::webView);
  }
};

// An address DoH gave that refuses, or whose certificate nobody trusts, is
// not waited on: the fixed site comes at once.
TEST_F(DeadSiteShell, ARefusingAddressBringsTheFixedSiteAtOnce) {
  expectTheFixedSiteAtOnce("127.0.0.64", "net::ERR_CONNECTION_REFUSED");  // nothing listens there
}

TEST_F(DeadSiteShell, ACertificateNobodyTrustsBringsTheFixedSiteAtOnceAndNothingGoesPastIt) {
  test::RogueSite rogue(world.executor(), "127.0.0.66", 443);
  expectTheFixedSiteAtOnce("127.0.0.66", "net::ERR_CERT_AUTHORITY_INVALID");
  EXPECT_EQ(rogue.requestsSeen(), 0u);
}

// A stored address that refuses may be mended by DoH: the error page stands,
// then goes by itself once DoH gives the site's new address, in the same browser.
TEST_F(DeadSiteShell, AnErrorPageIsTriedAgainWhenDohMendsAStoredAddress) {
  // As an offline start's warm-up leaves it; nothing listens there.
  dns->kivAccess.get()->_apply(testworld::kSiteHost, "127.0.0.64", 60, 60, true, false);
  dns->dnsBootstrap.set(DnsBootstrapStatus::ready);
  shell->start();
  test::runUntil(
      context, [&] { return !ui.failures.empty(); }, 20s);
  EXPECT_EQ(ui.failures[0].error, "net::ERR_CONNECTION_REFUSED");
  EXPECT_EQ(ui.contents.back(), ShellContent::loadFailure) << "the shell's page, never Chromium's";
  EXPECT_FALSE(dns->fixedSiteMode);
  auto pid = test::chromiumOf(environment->webViewEnvironment)->pid();
  runSync(context, dns->runAliDnsBootstrap());
  test::runUntil(
      context, [&] { return dns->shellPageLoaded; }, 20s);
  EXPECT_FALSE(dns->fixedSiteMode);
  EXPECT_EQ(ui.contents.back(), ShellContent::webView);
  EXPECT_EQ(eval(*shell->webView(), "document.title"), "Kivsite");
  EXPECT_EQ(test::chromiumOf(environment->webViewEnvironment)->pid(), pid);
}

TEST_F(DeadSiteShell, ASilentAddressShowsProgressThenTheFixedSite) {
  // Connections are taken into the backlog and never answered.
  boost::asio::ip::tcp::acceptor silent(context,
                                        {boost::asio::ip::make_address("127.0.0.63"), 443});
  startOn("127.0.0.63");
  test::runUntil(
      context, [&] { return shell->webView() != nullptr; }, 20s);
  test::runFor(context, 1s);
  EXPECT_TRUE(ui.failures.empty());
  EXPECT_EQ(ui.contents.back(), ShellContent::progress) << "never a blank area";
  // More than a moment: the area says what it waits for, and what follows.
  test::runUntil(
      context, [&] { return !ui.notes.empty() && !ui.notes.back().empty(); }, 5s);
  EXPECT_EQ(ui.notes.back(), "正在连接 www.kivsite.test…\n若一直无法打开，将自动改用备用站点。");
  expectTheFixedSiteAfterTheWatchdog();
  EXPECT_TRUE(ui.notes.back().empty()) << "the fixed site's page took the area and the line";
}

TEST_F(FixedSiteShell, AFallbackSwitchLeavesOnlyTheFixedSitesHandlers) {
  testing::internal::CaptureStdout();
  startAndWaitForTheSite();
  auto doh = shell->webView();
  runSync(context, dns->activateFixedSiteFallback("test"));
  test::runUntil(
      context, [&] { return shell->webView() && shell->webView() != doh; }, 30s);
  auto fixed = shell->webView();
  EXPECT_TRUE(shell->fallbackSwitched());
  EXPECT_FALSE(shell->kivWsProxy().port) << "the fixed site has no proxy";
  EXPECT_TRUE(std::find(ui.contents.begin(), ui.contents.end(), ShellContent::progress) !=
              ui.contents.end());
  test::runUntil(context, [&] { return fixed->currentUrl().rfind("https://localhost/", 0) == 0; });
  EXPECT_TRUE(eval(*fixed, "kivBridge.callHandler('kivLog', 'FAILED here').then(() => true)") ==
              true);
  EXPECT_TRUE(eval(*fixed, "kivBridge.callHandler('kivBoundFetch', '/x').then(t => t === null)") ==
              true);
  auto console = testing::internal::GetCapturedStdout();
  EXPECT_EQ(console.find("[kiv-webview] FAILED here"), std::string::npos)
      << "no page log handler on the fixed site";
  EXPECT_EQ(environment->webViewEnvironmentArguments.value_or("?").find("host-resolver-rules"),
            std::string::npos);
}

}  // namespace
}  // namespace kiv
