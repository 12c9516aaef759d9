#include "alidns/webview_bound_host_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "platform/cdp/chromium_browser.hpp"
#include "platform/http/content_decoding.hpp"
#include "site_flow.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

InterceptedRequest request(std::string url, std::string method = "GET", HeaderList headers = {}) {
  return InterceptedRequest{std::move(url), std::move(method), std::move(headers), "Other", false};
}

// The base class is constructed before its derived members, so dns exists by the time the loader's
// initializer reads it.
class BoundHostLoader : public test::SiteFixture {
 protected:
  WebViewBoundHostLoader loader{dns};
};

TEST_F(BoundHostLoader, TakesTheSitesOwnRequestsButNotImagesOrMediaSegments) {
  const std::pair<std::string, bool> cases[] = {
      {site("/"), true},
      {"https://api.www.kivsite.test/prod-api/x", true},
      {"https://kivsite.test/", false},
      {"https://elsewhere.example/prod-api/x", false},
      {site("/img/a.png"), false},
      {site("/pull/live.m3u8"), true},
      {site("/pull/seg-1.ts"), false},
      {site("/v/clip.MP4"), false},
  };
  for (const auto& [url, taken] : cases)
    EXPECT_EQ(loader.shouldIntercept(request(url)), taken) << url;
  // The site's own code under an image-like path is the site's, once Chromium names it.
  auto script = request(site("/assets/app.js"));
  EXPECT_FALSE(loader.shouldIntercept(script)) << "by its path alone it looks like an image";
  script.resourceType = "Script";
  EXPECT_TRUE(loader.shouldIntercept(script));
}

TEST(BoundHostLoaderRules, GuessesTypesOfUntypedAnswersAndKnowsHeavySegments) {
  const std::pair<const char*, const char*> types[] = {
      {"https://a/x.html", "text/html"},
      {"https://a/x.HTM", "text/html"},
      {"https://a/x.js", "application/javascript"},
      {"https://a/x.css", "text/css"},
      {"https://a/x.json", "application/json"},
      {"https://a/x.svg", "image/svg+xml"},
      {"https://a/x", "application/octet-stream"},
  };
  for (const auto& [url, type] : types)
    EXPECT_EQ(WebViewBoundHostLoader::_guessContentType(url), type) << url;
  EXPECT_TRUE(WebViewBoundHostLoader::_isHeavyStreamUrl("https://a/s/1.m4s?x=1"));
  EXPECT_FALSE(WebViewBoundHostLoader::_isHeavyStreamUrl("https://a/pull/index.m3u8"));
  EXPECT_FALSE(WebViewBoundHostLoader::_isHeavyStreamUrl("::"));
}

// Only a body that a repair may change is read whole; the rest flows to the page.
TEST(BoundHostLoaderRules, ReadsWholeOnlyAnswersARepairMayChange) {
  auto answer = [](std::string url, unsigned status, std::string type, std::string method = "GET") {
    HeaderList headers;
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    return FetchedAnswer{std::move(url), std::move(method), "XHR", status, "", std::move(headers)};
  };
  const std::pair<FetchedAnswer, bool> cases[] = {
      {answer("https://s/im-api/user", 200, "application/json; charset=utf-8"), true},
      {answer("https://s/x", 404, "application/problem+json"), true},
      {answer("https://s/x.json", 200, ""), true},
      {answer("https://s/x", 200, "text/event-stream"), false},
      {answer("https://s/x.json", 200, "application/octet-stream"), false},
      {answer("https://s/app.js", 200, ""), false},
      {answer("https://s/x", 200, "application/json", "HEAD"), false},
      {answer("https://s/x", 204, "application/json"), false},
      {answer("https://s/x", 304, "application/json"), false},
      {answer("https://s/x", 302, "application/json"), false},
  };
  for (const auto& [fetched, whole] : cases)
    EXPECT_EQ(WebViewBoundHostLoader::_mayRepair(fetched), whole)
        << fetched.url << " " << fetched.status << " " << fetched.method;
}

TEST(BoundHostLoaderRules, ARepairedBodyGoesOnDecodedAtItsNewLength) {
  HeaderList site{{"Content-Type", "application/json"},
                  {"content-encoding", "br"},
                  {"Content-Length", "31"},
                  {"Set-Cookie", "a=1"},
                  {"Set-Cookie", "b=2"},
                  {"Transfer-Encoding", "chunked"}};
  HeaderList expected{site[0], site[3], site[4]};
  EXPECT_EQ(WebViewBoundHostLoader::_responseHeaders(site), expected);
}

// The main-document loads go to a real web view; what counts is which ones the guard lets through.
class MainDocument : public test::ChromiumFixture {
 protected:
  MainDocument() {
    dns = std::make_shared<DnsService>(
        context.get_executor(), loadSettingsFrom(world.settingsFile()).settings, preferences);
    runSync(context, dns->setupAliDnsClient());
    mainDocumentLoads() = {};
  }
  std::shared_ptr<ChromiumWebView> webView() { return start(); }
  std::shared_ptr<DnsService> dns;
};

// The client is set up but no bootstrap has run, so the call must return without logging a load or
// recording a URL. A recorded URL would count as a recent load later on.
TEST_F(MainDocument, DoesNothingBeforeTheEndpointIsReady) {
  test::LogCapture log;
  auto view = webView();
  runSync(context, loadMainDocument(*dns, view));
  EXPECT_FALSE(log.has("load main doc"));
  EXPECT_FALSE(mainDocumentLoads().lastMainDocUrl);
}

TEST_F(MainDocument, SkipsARepeatWithinEightSecondsUnlessForced) {
  test::LogCapture log;
  // Freezing the clock makes the limits exact, however long Chromium takes to start or load.
  Clock::freeze();
  runSync(context, dns->runAliDnsBootstrap());
  auto view = webView();
  auto entry = dns->mainDocumentLoadUrl();
  ASSERT_EQ(entry, "https://www.kivsite.test?ref=ios");
  runSync(context, loadMainDocument(*dns, view));
  Clock::advance(5s);
  runSync(context, loadMainDocument(*dns, view));
  EXPECT_EQ(log.count("[kiv-webview] load main doc: " + entry), 1);
  EXPECT_EQ(log.count("[kiv-webview] load main doc (url): " + entry), 1);
  // Nine seconds have now passed since the first load, but only four since the skipped one. The
  // load goes ahead, which shows that a skipped call does not restart the eight-second window.
  Clock::advance(4s);
  runSync(context, loadMainDocument(*dns, view));
  EXPECT_EQ(log.count("[kiv-webview] load main doc: " + entry), 2);
  // The last argument forces a load although no time has passed since the previous one.
  runSync(context, loadMainDocument(*dns, view, std::nullopt, true));
  EXPECT_EQ(log.count("[kiv-webview] load main doc: " + entry), 3);

  // The forced load started a separate 30-second window: at 29 seconds it still counts as recent,
  // at exactly 30 it does not. The URL must match in full, so an added parameter is a different
  // document.
  Clock::advance(29s);
  EXPECT_TRUE(mainDocLoadedRecently(entry));
  EXPECT_FALSE(mainDocLoadedRecently(entry + "&x=1"));
  Clock::advance(1s);
  EXPECT_FALSE(mainDocLoadedRecently(entry));
}

// No bootstrap is run here. The fallback alone makes loading possible, the given URL replaces the
// default entry, and the direct path must still record what it loaded.
TEST_F(MainDocument, TheFixedSiteIsLoadedDirectly) {
  test::LogCapture log;
  runSync(context, dns->activateFixedSiteFallback("test"));
  auto view = webView();
  runSync(context, loadMainDocument(*dns, view, std::string("https://localhost/news")));
  EXPECT_TRUE(log.has("[kiv-debug] load direct: https://localhost/news"));
  EXPECT_EQ(mainDocumentLoads().lastMainDocUrl, "https://localhost/news");
}

// The shell's road in a real Chromium: the site's requests are watched by the
// bound host loader, and what the site receives is what the page sent.
class BoundHostLoaderInChromium : public MainDocument {
 protected:
  std::shared_ptr<ChromiumWebView> pageThroughTheLoader() {
    runSync(context, dns->runAliDnsBootstrap());
    auto view = webView();
    auto watches = [this](const InterceptedRequest& request) {
      return loader.shouldIntercept(request);
    };
    auto reviews = [this](FetchedAnswer answer, ChromiumWebView::BodyReader readBody) {
      return review(std::move(answer), std::move(readBody));
    };
    runSync(context, view->setAnswerReviewer(watches, reviews));
    return view;
  }

  boost::asio::awaitable<std::optional<CustomResponse>> review(
      FetchedAnswer answer, ChromiumWebView::BodyReader readBody) {
    auto url = answer.url;
    auto replaced = co_await loader.review(std::move(answer), std::move(readBody));
    if (replaced) served.push_back(url);
    co_return replaced;
  }

  // Matches the whole target including the query, which is why the pages below give each request
  // its own k value.
  std::vector<testworld::SeenRequest> seenFor(const std::string& target) const {
    std::vector<testworld::SeenRequest> found;
    for (const auto& seen : world.site().seenRequests()) {
      if (seen.target == target) found.push_back(seen);
    }
    return found;
  }

  bool wasServed(const std::string& target) const {
    return std::find(served.begin(), served.end(), site(target)) != served.end();
  }

  WebViewBoundHostLoader loader{dns};
  std::vector<std::string> served;
};

TEST_F(BoundHostLoaderInChromium, BodiesArriveByteForByteAndEveryCookieIsSet) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  auto statuses = eval(*view, R"((async () => {
      const bytes = new Uint8Array(256).map((_, i) => i);
      const big = new Uint8Array(1536 * 1024).map((_, i) => (i * 7) % 251);
      const json = JSON.stringify({ name: 'Kiv \u2713', n: 1 });
      const calls = [
        ['/answer?k=bytes', { method: 'POST', body: bytes }],
        ['/answer?k=big', { method: 'PUT', body: big }],
        ['/answer?k=json', { method: 'PATCH', body: json, headers: { 'Content-Type': 'application/json' } }],
        ['/answer?k=cookies&cookies=2', {}],
        ['/answer?k=none&status=204', { method: 'POST', body: 'x' }],
        ['/answer?k=empty', { method: 'DELETE' }],
      ];
      const out = [];
      for (const [path, init] of calls) {
        const r = await fetch(path, init);
        out.push(r.status + ':' + (await r.text()).length);
      }
      return out;
    })())");
  EXPECT_EQ(statuses, Json::parse(R"(["200:0", "200:0", "200:0", "200:0", "204:0", "200:0"])"));

  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  std::string big(1536 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7) % 251);
  const std::tuple<std::string, std::string, std::string> expected[] = {
      {"/answer?k=bytes", "POST", bytes},
      {"/answer?k=big", "PUT", big},
      {"/answer?k=json", "PATCH", "{\"name\":\"Kiv \u2713\",\"n\":1}"},
      {"/answer?k=cookies&cookies=2", "GET", ""},
      {"/answer?k=none&status=204", "POST", "x"},
      {"/answer?k=empty", "DELETE", ""},
  };
  for (const auto& [target, method, body] : expected) {
    auto seen = seenFor(target);
    ASSERT_EQ(seen.size(), 1u) << target << " reaches the site once";
    EXPECT_EQ(seen[0].method, method) << target;
    EXPECT_TRUE(seen[0].body == body)
        << target << ": " << seen[0].body.size() << " bytes of " << body.size();
  }
  auto cookies = eval(*view, "document.cookie").get<std::string>();
  EXPECT_NE(cookies.find("first=1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("second=2"), std::string::npos) << cookies;
}

// A JSON answer a repair changes is replaced; one it leaves alone, and anything
// else, reaches the page as the site sent it.
TEST_F(BoundHostLoaderInChromium, RepairsJsonAnswersAndLetsTheRestPass) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  auto got = eval(*view, R"((async () => {
      const user = await (await fetch('/im-api/user')).json();
      const ping = await fetch('/api/ping');
      return [user.data.user_uid, ping.headers.get('content-type'), (await ping.json()).code];
    })())");
  EXPECT_EQ(got, Json::parse(R"([7, "application/json", 0])"));
  EXPECT_TRUE(wasServed("/im-api/user"));
  EXPECT_FALSE(wasServed("/api/ping"));
  EXPECT_FALSE(wasServed("/layer/plain.html"));
}

// What is not repaired flows: each event as it is sent, each chunk of a read
// as it comes, a download of any size; compressed as the browser negotiates.
TEST_F(BoundHostLoaderInChromium, StreamsLargeAndCompressedAnswersPassAsTheyFlow) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  auto lags = eval(*view, R"(new Promise(done => {
      const lags = [];
      const events = new EventSource('/flow/events?n=4&every=300');
      events.onmessage = e => { lags.push(Date.now() - JSON.parse(e.data).at);
                                if (lags.length === 4) { events.close(); done(lags); } };
      events.onerror = () => { events.close(); done(['error after ' + lags.length]); };
    }))");
  ASSERT_EQ(lags.size(), 4u) << lags;
  for (const auto& lag : lags) EXPECT_LT(lag.get<int>(), 100) << lags;
  auto chunks = eval(*view, R"((async () => {
      const reader = (await fetch('/flow/events?n=3&every=300')).body.getReader();
      const lags = [];
      for (let r = await reader.read(); !r.done; r = await reader.read()) {
        const text = new TextDecoder().decode(r.value);
        lags.push(Date.now() - JSON.parse(text.slice(6)).at);
      }
      return lags;
    })())");
  ASSERT_EQ(chunks.size(), 3u) << chunks;
  for (const auto& lag : chunks) EXPECT_LT(lag.get<int>(), 100) << chunks;
  auto downloaded = eval(*view, R"((async () => {
      const reader = (await fetch('/flow/bytes?size=209715200')).body.getReader();
      let bytes = 0;
      for (let r = await reader.read(); !r.done; r = await reader.read()) bytes += r.value.length;
      return bytes;
    })())");
  EXPECT_EQ(downloaded, 209715200);
  auto text = eval(*view, "fetch('/flow/text?size=300000').then(r => r.text())");
  EXPECT_TRUE(text == testworld::flowText(300000));
  auto offered = seenFor("/flow/text?size=300000").at(0).acceptEncoding;
  EXPECT_EQ(offered, kAcceptedEncodings) << "the shell's own requests offer what Chromium does";
  EXPECT_TRUE(served.empty()) << served.front();
}

TEST_F(BoundHostLoaderInChromium, AFormPostNavigatesWithItsBody) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  bool stopped = false;
  view->onLoadStop = [&](const std::string&) { stopped = true; };
  eval(*view, R"((() => {
      const form = document.createElement('form');
      form.method = 'POST';
      form.action = '/answer?k=form&body=posted';
      const field = document.createElement('input');
      field.name = 'q';
      field.value = 'a b&c ✓';
      form.append(field);
      document.body.append(form);
      setTimeout(() => form.submit());
      return true;
    })())");
  test::runUntil(context, [&] { return stopped; });
  EXPECT_EQ(eval(*view, "document.body.innerText"), "posted");
  auto seen = seenFor("/answer?k=form&body=posted");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "q=a+b%26c+%E2%9C%93");
}

// How often Chromium tries again depends on whether its connection was a
// reused one; the page sees the failure, as a plain one does.
TEST_F(BoundHostLoaderInChromium, ARequestTheSiteDroppedFailsInThePage) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  auto outcome = eval(*view, R"(fetch('/answer?drop=1', { method: 'POST', body: 'once' })
      .then(r => 'answered ' + r.status, e => 'failed: ' + e.name))");
  EXPECT_EQ(outcome, "failed: TypeError");
  EXPECT_GE(seenFor("/answer?drop=1").size(), 1u);
  EXPECT_FALSE(wasServed("/answer?drop=1"));
}

// A form's file, which Chromium never hands over, reaches the site whole and once.
TEST_F(BoundHostLoaderInChromium, ABodyWithAFileIsLeftToChromium) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  std::string content = "file bytes \x01\x02\xff end";
  auto file = temp / "upload.bin";
  std::ofstream(file, std::ios::binary) << content;
  eval(*view,
       "const input = document.createElement('input'); input.type = 'file'; input.id = 'file';"
       "document.body.append(input); true");
  auto call = [&](const char* method, Json params) {
    return runSync(context,
                   browser->connection().call(method, std::move(params), view->sessionId()));
  };
  auto root = call("DOM.getDocument", Json::object())["root"]["nodeId"];
  auto input = call("DOM.querySelector", {{"nodeId", root}, {"selector", "#file"}})["nodeId"];
  call("DOM.setFileInputFiles", {{"nodeId", input}, {"files", {file.string()}}});
  auto status = eval(*view, R"((async () => {
      const form = new FormData();
      form.append('note', 'with a file');
      form.append('file', document.getElementById('file').files[0]);
      return (await fetch('/answer?k=file', { method: 'POST', body: form })).status;
    })())");
  EXPECT_EQ(status, 200);
  auto seen = seenFor("/answer?k=file");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].body.find(content), std::string::npos);
  EXPECT_NE(seen[0].body.find("with a file"), std::string::npos);
}

}  // namespace
}  // namespace kiv
