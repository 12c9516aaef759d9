// The layout and uploader page scripts in real headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <tuple>

#include "alidns/webview_bound_ajax_loader.hpp"
#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "support/chromium_fixture.hpp"
#include "support/recording_ui.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

class PageScripts : public test::ChromiumFixture {
 protected:
  std::shared_ptr<ChromiumWebView> startWithLayout(const std::string& windowSize) {
    auto webView = start({resolverRules(), "--window-size=" + windowSize});
    runSync(context, webView->addUserScript({buildDesktopLayoutPatchScript(), true, true}));
    return webView;
  }
  // The API patch and the XHR hook in place, each call they offer the shell
  // recorded and left unanswered, so that the page makes its own.
  std::shared_ptr<ChromiumWebView> startRecordingBothRoads(std::vector<AjaxRequest>& offered,
                                                           std::vector<Json>& bridged) {
    auto webView = start();
    runSync(context,
            webView->setAjaxInterceptor(
                [&](AjaxRequest request) -> boost::asio::awaitable<std::optional<std::string>> {
                  offered.push_back(request);
                  co_return std::nullopt;
                }));
    runSync(context, webView->addUserScript({apiFetchPatchScript({}), true, true}));
    webView->addHandler("kivBoundFetch",
                        [&](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
                          bridged.push_back(args);
                          co_return Json();
                        });
    return webView;
  }
  std::string viewport(WebView& webView) {
    return eval(webView, "document.querySelector('meta[name=\"viewport\"]').content")
        .get<std::string>();
  }
};

TEST_F(PageScripts, NarrowWindowsLayOutAtTwelveEightyAndAViewportIsAdded) {
  auto webView = startWithLayout("900,700");
  // The window is 900 wide, below the floor of 1280, so the floor is written. The count of one
  // below shows that the patch leaves no second tag behind.
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(viewport(*webView), "width=1280, initial-scale=1, maximum-scale=1, user-scalable=no");
  EXPECT_EQ(eval(*webView, "document.querySelectorAll('meta[name=\"viewport\"]').length"), 1);
}

TEST(DesktopViewport, NarrowAreasLayOutAtTwelveEightyScaledToFitAndWideOnesAtTheirOwnWidth) {
  auto narrow = desktopViewportFor({1000, 640, 1024, 768});
  ASSERT_TRUE(narrow);
  EXPECT_EQ(narrow->width, 1280);
  EXPECT_EQ(narrow->height, 819);  // 640 at 1000/1280
  EXPECT_DOUBLE_EQ(narrow->scale, 1000.0 / 1280);
  EXPECT_EQ(std::pair(narrow->screenWidth, narrow->screenHeight), std::pair(1024, 768))
      << "the real screen";
  for (ContentArea wide :
       {ContentArea{1280, 700, 1920, 1080}, ContentArea{1900, 1000, 1920, 1080}, ContentArea{}})
    EXPECT_FALSE(desktopViewportFor(wide)) << wide.width;
}

// The layout width is all that changes: what else the page can see of the
// browser and its screen stays as it was, and the area's own width comes back.
TEST_F(PageScripts, ALayoutAtTwelveEightyChangesNothingElseThePageCanSee) {
  auto webView = startWithLayout("900,700");
  load(*webView, site("/layer/plain.html"));
  const char* seen = R"((() => { document.body.style.height = '3000px';
      return { width: innerWidth, ratio: devicePixelRatio, screen: [screen.width, screen.height],
               agent: navigator.userAgent, touch: navigator.maxTouchPoints, touchEvents: 'ontouchstart' in window,
               pointer: matchMedia('(pointer: fine)').matches, hover: matchMedia('(hover: hover)').matches,
               scrollbar: innerWidth - document.documentElement.clientWidth }; })())";
  auto before = eval(*webView, seen);
  ASSERT_EQ(before["width"], 900);
  ContentArea area{900, 700, before["screen"][0].get<int>(), before["screen"][1].get<int>()};
  runSync(context, fitDesktopLayout(webView, area));
  test::runUntil(
      context, [&] { return eval(*webView, "innerWidth") == 1280; }, 3s);
  auto during = eval(*webView, seen);
  EXPECT_EQ(during["width"], 1280);
  during["width"] = before["width"];
  EXPECT_EQ(during, before);
  runSync(context, fitDesktopLayout(webView, {1400, 700, area.screenWidth, area.screenHeight}));
  test::runUntil(
      context, [&] { return eval(*webView, "innerWidth") == 900; }, 3s);  // the window's own
  EXPECT_EQ(eval(*webView, seen), before) << "a wide area lays out at its own width";
}

TEST_F(PageScripts, WideWindowsKeepTheirWidth) {
  auto webView = startWithLayout("1600,900");
  // 1600 is above the floor of 1280, so the window's own width is written.
  load(*webView, site("/layer/plain.html"));
  EXPECT_EQ(viewport(*webView), "width=1600, initial-scale=1, maximum-scale=1, user-scalable=no");
}

TEST_F(PageScripts, ARouteChangeRewritesAReplacedViewportButAFragmentDoesNot) {
  auto webView = startWithLayout("900,700");
  load(*webView, site("/layer/uploader.html"));
  eval(*webView,
       "document.querySelector('meta[name=\"viewport\"]').content = 'width=375'; "
       "history.replaceState(null, '', '#chat'); true");
  test::runFor(context, 600ms);
  EXPECT_EQ(viewport(*webView), "width=375");
  eval(*webView, "history.pushState({}, '', '/layer/uploader.html?tab=2'); true");
  test::runUntil(
      context, [&] { return viewport(*webView).rfind("width=1280", 0) == 0; }, 2s);
  runSync(context, webView->evaluate(buildDesktopLayoutPatchScript()));
  EXPECT_EQ(eval(*webView, "typeof window.__kivBumpDesktopLayout"), "function");
}

TEST(FilePickerMime, FollowsTheNameEnding) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},   {"A.PNG", "image/png"},   {"b.gif", "image/gif"},
      {"c.webp", "image/webp"}, {"d.heic", "image/heic"}, {"e.bmp", "image/bmp"},
      {"f.jpeg", "image/jpeg"}, {"noext", "image/jpeg"}};
  for (auto [name, mime] : cases) EXPECT_EQ(_mimeForName(name), mime) << name;
}

TEST_F(PageScripts, TheUploaderGetsTheFilePickedNatively) {
  auto webView = start();
  test::RecordingUi ui;
  registerFilePickerHandler(*webView, ui);
  load(*webView, site("/layer/uploader.html"));
  runSync(context, injectFilePickerBridge(webView));
  runSync(context,
          injectFilePickerBridge(webView));  // a second run in one document changes nothing

  eval(*webView, "document.getElementById('outside').click(); true");
  test::runFor(context, 200ms);
  EXPECT_TRUE(ui.pickAnswers.empty()) << "clicks outside an uploader are not touched";

  eval(*webView, "document.getElementById('button').click(); true");
  test::runUntil(context, [&] { return ui.pickAnswers.size() == 1; });
  ui.pickAnswers[0](PickedImage{"photo.PNG", "", "iVBORw0KGgo="});
  test::runUntil(context, [&] { return eval(*webView, "window.__picked || ''") != ""; });
  EXPECT_EQ(eval(*webView, "window.__picked"), "photo.PNG image/png 8");

  eval(*webView, "document.getElementById('button').click(); true");
  test::runUntil(context, [&] { return ui.pickAnswers.size() == 2; });
  ui.pickAnswers[1](PickedImage{"", "", ""});  // nothing picked
  test::runFor(context, 200ms);
  EXPECT_EQ(eval(*webView, "window.__picked"), "photo.PNG image/png 8");
}

// Text and plain data go to the shell; a body the browser encodes itself
// stays with the page, which sends it as the browser does, on both roads.
TEST_F(PageScripts, BodiesTheBrowserEncodesStayWithThePage) {
  std::vector<AjaxRequest> offered;
  std::vector<Json> bridged;
  auto webView = startRecordingBothRoads(offered, bridged);
  load(*webView, site("/layer/plain.html"));
  // The send helper resolves on loadend, which fires after a failure as well as a success, so the
  // eval that waits for it comes back either way.
  eval(*webView, R"(window.form = () => { const f = new FormData(); f.append('a', '1'); return f; };
      window.send = (body, url) => new Promise(resolve => { const x = new XMLHttpRequest(); x.open('POST', url);
          x.onloadend = () => resolve(x.status); x.send(body); }); true)");

  // A filled fetchSends or xhrSends means that the shell is offered the call on that road with
  // this text; an empty one means that it is not. For {a: 1} fetch offers the JSON text, while XHR
  // offers "[object Object]", the plain string conversion.
  struct Case {
    const char* body;
    std::optional<std::string>
        fetchSends;  // the text the shell gets from fetch, when it gets the call
    std::optional<std::string>
        xhrSends;  // the same from XHR, which makes text of what it does not encode
    std::optional<std::string>
        siteGets;  // the bytes the page's own call delivers, when the shell gets none
  };
  // The buffer row gives its length explicitly, because a C string would end at the leading zero
  // byte. The URLSearchParams row expects %7C, since the browser encodes the decoded character
  // again when it sends the body.
  const Case cases[] = {
      {"'text'", "text", "text", std::nullopt},
      {"({a: 1})", R"({"a":1})", "[object Object]", std::nullopt},
      {"[1, 2]", "[1,2]", "1,2", std::nullopt},
      {"new Blob(['x'], {type: 'image/png'})", std::nullopt, std::nullopt, "x"},
      {"new File(['yz'], 'f.png')", std::nullopt, std::nullopt, "yz"},
      {"new Uint8Array([0, 255]).buffer", std::nullopt, std::nullopt, std::string("\0\xff", 2)},
      {"new Uint8Array([1, 2])", std::nullopt, std::nullopt, "\x01\x02"},
      {"new URLSearchParams('a=1&b=%7C')", std::nullopt, std::nullopt, "a=1&b=%7C"},
      {"form()", std::nullopt, std::nullopt,
       "Content-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"},
      {"new ReadableStream()", std::nullopt, std::nullopt,
       std::nullopt},  // over HTTP/1.1 the page's fetch fails
  };
  // Returns nothing until the site has seen the target, so it can be polled. It stops at the first
  // match, which is enough because targets are not reused.
  auto received = [&](const std::string& target) -> std::optional<std::string> {
    for (const auto& seen : world.site().seenRequests()) {
      if (seen.target == target) return seen.body;
    }
    return std::nullopt;
  };
  // Raised for each call, so that a request from an earlier row or from the other road cannot
  // satisfy a later check.
  int number = 0;
  for (const auto& c : cases) {
    for (std::string road : {"fetch", "xhr"}) {
      bool stream = std::string(c.body).find("Stream") != std::string::npos;
      if (road == "xhr" && stream) continue;  // XHR has no stream bodies
      // Cleared before each call, so the counts below belong to this call alone.
      bridged.clear();
      offered.clear();
      // The fetch patch diverts any API call; the XHR patch only chat POSTs.
      auto target = (road == "fetch" ? "/prod-api/upload?case=" : "/im-api/upload?case=") +
                    std::to_string(++number);
      // The fetch standard demands duplex 'half' for a stream body. A rejected fetch is turned
      // into 0, so the stream row does not end the test with a script error.
      auto call = road == "fetch" ? "fetch('" + target + "', {method: 'POST', body: " + c.body +
                                        ", duplex: 'half'}).then(r => r.status, e => 0)"
                                  : "send(" + std::string(c.body) + ", '" + target + "')";
      eval(*webView, call);
      SCOPED_TRACE(road + " " + c.body);
      const auto& sends = road == "fetch" ? c.fetchSends : c.xhrSends;
      // The eval above waits for the call to finish, so the bridge has been asked by now if it was
      // going to be. The assertion also protects the index that follows.
      ASSERT_EQ(bridged.size(), sends ? 1u : 0u);
      if (sends) {
        EXPECT_EQ(bridged[0][2], *sends);
      }
      // An XHR passes both hooks, so a text body appears in both lists: the interceptor declines
      // it, and then the bridge is asked as well.
      if (road == "xhr") {
        ASSERT_EQ(offered.size(), sends ? 1u : 0u) << "the XHR hook leaves it alone too";
        if (sends) {
          EXPECT_EQ(offered[0].body, sends);
        }
      }
      if (!c.siteGets) continue;
      test::runUntil(context, [&] { return received(target).has_value(); });
      // A substring search is needed because a multipart body also holds a boundary that the
      // browser makes up for each request.
      EXPECT_NE(received(target)->find(*c.siteGets), std::string::npos);
    }
  }
}

// What the shell answers is what the page's fetch and XHR see; only "no answer"
// lets the page make the call itself.
TEST_F(PageScripts, TheShellsAnswerIsWhatThePageSees) {
  auto webView = start();
  runSync(context, webView->addUserScript({apiFetchPatchScript({}), true, true}));
  Json reply;
  webView->addHandler("kivBoundFetch",
                      [&](Json, BridgeCall) -> boost::asio::awaitable<Json> { co_return reply; });
  load(*webView, site("/layer/plain.html"));
  eval(
      *webView,
      R"(window.viaFetch = url => fetch(url).then(r => r.text().then(t => r.status + ':' + t), e => e.name);
      window.viaXhr = url => new Promise(resolve => { const x = new XMLHttpRequest(); x.open('GET', url);
          x.onload = () => resolve(x.status + ':' + x.responseText); x.onerror = () => resolve('error ' + x.status);
          x.send(); }); true)");
  const std::tuple<Json, std::string, std::string, int> cases[] = {
      {"text", "200:text", "200:text", 0},
      {{{"status", 204}, {"body", ""}}, "204:", "204:", 0},
      {{{"status", 500}, {"body", ""}}, "500:", "500:", 0},
      {{{"status", 404}, {"body", "gone"}, {"type", "text/plain"}}, "404:gone", "404:gone", 0},
      {{{"failed", true}}, "TypeError", "error 0", 0},
      {Json(), "200:made", "200:made", 1},  // no answer: the page's own call
  };
  auto siteRequestsFor = [&](const std::string& target) {
    auto seen = world.site().seenRequests();
    return std::count_if(seen.begin(), seen.end(),
                         [&](const auto& request) { return request.target == target; });
  };
  int number = 0;
  for (const auto& [answer, fetchSees, xhrSees, siteGets] : cases) {
    reply = answer;
    for (std::string road : {"viaFetch", "viaXhr"}) {
      auto target = "/prod-api/answer?body=made&n=" + std::to_string(++number);
      auto sees = eval(*webView, road + "('" + target + "')");
      EXPECT_EQ(sees, road == "viaFetch" ? fetchSees : xhrSees) << road << " " << answer;
      EXPECT_EQ(siteRequestsFor(target), siteGets) << road << " " << answer;
    }
  }
}

// Abort and time-outs as a browser has them while the shell answers slowly: an
// aborted fetch rejects at once and one aborted before it starts is never
// made; an XHR aborted or timed out fires abort or timeout and loadend, never
// load, to listeners and handlers alike; the late answer is dropped.
TEST_F(PageScripts, AbortAndTimeOutsWorkWhileTheShellIsSlowToAnswer) {
  auto webView = start();
  runSync(context, webView->addUserScript({apiFetchPatchScript({}), true, true}));
  int calls = 0;
  webView->addHandler("kivBoundFetch", [&](Json, BridgeCall) -> boost::asio::awaitable<Json> {
    ++calls;
    boost::asio::steady_timer slow(context, 400ms);
    co_await slow.async_wait(boost::asio::use_awaitable);
    co_return "late";
  });
  load(*webView, site("/layer/plain.html"));
  auto fetched = eval(*webView, R"((async () => {
      const started = performance.now();
      const early = new AbortController();
      const p = fetch('/prod-api/x', { signal: early.signal });
      early.abort();
      const first = await p.then(() => 'answered', e => e.name);
      const before = new AbortController();
      before.abort();
      const second = await fetch('/prod-api/y', { signal: before.signal }).then(() => 'answered', e => e.name);
      return [first, second, performance.now() - started < 200];
    })())");
  EXPECT_EQ(fetched, Json::parse(R"(["AbortError", "AbortError", true])"));
  test::runFor(context, 100ms);
  EXPECT_EQ(calls, 1) << "the call aborted before it started never reached the shell";

  auto xhr = eval(*webView, R"((async () => {
      const run = (setUp) => new Promise(resolve => {
        const x = new XMLHttpRequest(), seen = [];
        x.open('GET', '/prod-api/z');
        ['readystatechange', 'load', 'abort', 'timeout', 'error'].forEach(n => x.addEventListener(n, () => seen.push(n + x.readyState)));
        x.onloadend = () => { seen.push('loadend'); setTimeout(() => resolve(seen.concat(['state' + x.readyState, 'status' + x.status])), 600); };
        setUp(x);
      });
      const aborted = await run(x => { x.send(); setTimeout(() => x.abort(), 50); });
      const timedOut = await run(x => { x.timeout = 100; x.send(); });
      return [aborted, timedOut];
    })())");
  EXPECT_EQ(xhr[0],
            Json::parse(R"(["readystatechange4", "abort4", "loadend", "state0", "status0"])"));
  EXPECT_EQ(xhr[1],
            Json::parse(R"(["readystatechange4", "timeout4", "loadend", "state4", "status0"])"));
}

// On the XHR hook's road an aborted call is never sent, and an answered one
// tells the page its own URL, not the shell's.
TEST_F(PageScripts, TheXhrHookSendsNoAbortedCallAndKeepsThePagesUrl) {
  auto webView = start();
  runSync(context,
          webView->setAjaxInterceptor(
              [&](AjaxRequest request) -> boost::asio::awaitable<std::optional<std::string>> {
                boost::asio::steady_timer slow(context, 300ms);
                co_await slow.async_wait(boost::asio::use_awaitable);
                if (request.url.find("answered") == std::string::npos) co_return std::nullopt;
                co_return "data:text/plain,shell";
              }));
  load(*webView, site("/layer/plain.html"));
  auto seen = eval(*webView, R"((async () => {
      const aborted = await new Promise(resolve => {
        const x = new XMLHttpRequest(), seen = [];
        x.open('GET', '/answer?body=sent&left=1');
        ['load', 'abort', 'loadend'].forEach(n => x.addEventListener(n, () => seen.push(n)));
        x.send();
        setTimeout(() => x.abort(), 50);
        setTimeout(() => resolve(seen), 700);
      });
      const answered = await new Promise(resolve => {
        const x = new XMLHttpRequest();
        x.open('GET', '/answer?answered=1');
        x.onload = () => resolve([x.responseText, x.responseURL]);
        x.send();
      });
      return [aborted, answered];
    })())");
  EXPECT_EQ(seen[0], Json::parse(R"(["abort", "loadend"])"));
  EXPECT_EQ(seen[1], Json::array({"shell", site("/answer?answered=1")}));
  auto sent = world.site().seenRequests();
  EXPECT_TRUE(std::none_of(sent.begin(), sent.end(), [](const auto& r) {
    return r.target.find("left=1") != std::string::npos;
  })) << "the aborted call reached the site";
}

// The shell learns whose cookies a call may carry: fetch's credentials mode,
// an XHR's withCredentials, and the calling document's origin.
TEST_F(PageScripts, ThePagesCredentialsReachTheShell) {
  std::vector<AjaxRequest> offered;
  std::vector<Json> bridged;
  auto webView = startRecordingBothRoads(offered, bridged);
  load(*webView, site("/layer/plain.html"));
  // Any method but GET carries the text 'p', a kind of body that is offered to the shell and not
  // kept by the page.
  eval(*webView, R"(window.send = (method, url, withCredentials) => new Promise(resolve => {
      const x = new XMLHttpRequest(); x.open(method, url); x.withCredentials = withCredentials;
      x.onloadend = () => resolve(x.status); x.send(method === 'GET' ? null : 'p'); }); true)");

  // Without an option fetch uses same-origin. The third row shows that the mode is also read from
  // a Request object, and an XHR maps withCredentials to include and its absence to same-origin.
  const std::pair<const char*, const char*> fetches[] = {
      {"fetch('/prod-api/echo')", "same-origin"},
      {"fetch('/prod-api/echo', {credentials: 'omit'})", "omit"},
      {"fetch(new Request('/prod-api/echo', {credentials: 'include'}))", "include"},
      {"send('GET', '/prod-api/echo', false)", "same-origin"},
      {"send('GET', '/prod-api/echo', true)", "include"},
  };
  for (const auto& [call, credentials] : fetches) {
    bridged.clear();
    // Both outcomes become true, because what the call returns does not matter here, only what the
    // shell was told.
    eval(*webView, std::string(call) + ".then(() => true, () => true)");
    ASSERT_EQ(bridged.size(), 1u) << call;
    EXPECT_EQ(bridged[0][3]["credentials"], credentials) << call;
  }
  // The loop above looks at the bridge's JSON; this one looks at the interceptor's request, where
  // the mode is an enum value. It uses POST because that road is the one offered there.
  for (bool withCredentials : {false, true}) {
    offered.clear();
    eval(*webView, std::string("send('POST', '/prod-api/echo', ") +
                       (withCredentials ? "true" : "false") + ")");
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0].credentials,
              withCredentials ? Credentials::include : Credentials::sameOrigin);
    // The origin is scheme and host alone, without the path of the page that was loaded.
    EXPECT_EQ(offered[0].pageOrigin, "https://www.kivsite.test");
  }
}

}  // namespace
}  // namespace kiv
