#include "alidns/webview_bound_host_loader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "platform/cdp/chromium_browser.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

InterceptedRequest request(std::string url, std::string method = "GET", HeaderList headers = {}) {
  return InterceptedRequest{std::move(url), std::move(method), std::move(headers), "Other",
                            false,          std::nullopt};
}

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

TEST_F(BoundHostLoader, ServesTheMainDocumentThroughTheBoundClient) {
  auto answer = runSync(context, loader.load(request(site("/?ref=ios"))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->contentType, "text/html");
  EXPECT_EQ(answer->encoding, "utf-8");
  EXPECT_NE(answer->body.find("<title>Kivsite</title>"), std::string::npos);
  EXPECT_EQ(world.site().seenRequests().back().serverName, testworld::kSiteHost);
}

TEST_F(BoundHostLoader, PassesErrorAnswersOnWithStatusReasonAndBody) {
  auto answer = runSync(context, loader.load(request(site("/prod-api/echo?status=404"), "post")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404u);
  EXPECT_EQ(answer->reason, "Not Found");
  auto echo = Json::parse(answer->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["referer"], "https://www.kivsite.test")
      << "the site stands in for a missing Referer";
}

TEST_F(BoundHostLoader, SendsTheBodyWithItsMethodAndLeavesAWithheldOneToTheWebView) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  const std::pair<const char*, std::string> cases[] = {{"POST", "q=a+b%26c"},
                                                       {"PUT", bytes},
                                                       {"PATCH", R"({"a":1})"},
                                                       {"POST", std::string(3 << 20, 'k')}};
  for (const auto& [method, body] : cases) {
    auto offered = request(site("/answer"), method);
    offered.body = body;
    ASSERT_TRUE(runSync(context, loader.load(offered))) << method;
    auto seen = world.site().seenRequests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_TRUE(seen.body == body)
        << method << ": " << seen.body.size() << " bytes arrived of " << body.size();
  }
  auto withheld = request(site("/answer?withheld"), "POST");
  withheld.bodyWithheld = true;
  EXPECT_FALSE(runSync(context, loader.load(withheld))) << "no empty body in place of the real one";
  EXPECT_EQ(siteRequestsFor("/answer?withheld"), 0);
}

// Each answer reaches the page as it came, and the site sees each request once;
// only a request that never left is handed to the web view (absent) to send itself.
TEST_F(BoundHostLoader, AnAnswerThatArrivedIsTheAnswerAndNothingIsSentTwice) {
  const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE"};
  const std::pair<std::string, unsigned> answers[] = {
      {"", 200}, {"status=204", 204}, {"status=500", 500}};
  for (const char* method : methods) {
    for (const auto& [query, status] : answers) {
      auto target = "/answer?" + query + "&m=" + method;
      auto answer = runSync(context, loader.load(request(site(target), method)));
      ASSERT_TRUE(answer) << target;
      EXPECT_FALSE(answer->failed()) << target;
      EXPECT_EQ(answer->status, status) << target;
      EXPECT_EQ(answer->body, "") << target;
      EXPECT_EQ(siteRequestsFor(target), 1) << target;
    }
  }
  // Nothing listens where the site is bound now: the connection is refused before anything is sent.
  dns->hostIpBinding.set(testworld::kSiteHost, "127.0.0.51");
  dns->aliDnsHttp.get()->httpClient().closeIdleConnections();
  for (const char* method : methods) {
    auto target = std::string("/answer?refused&m=") + method;
    EXPECT_FALSE(runSync(context, loader.load(request(site(target), method)))) << method;
  }
}

// The site got the request and never answered: one that may change its state
// fails rather than go a second time; a GET or HEAD goes back to Chromium.
TEST_F(BoundHostLoader, ARequestTheSiteGotButNeverAnsweredFailsOnlyWhenRepeatingItCouldHarm) {
  test::LogCapture log;
  const std::pair<const char*, bool> cases[] = {
      {"POST", true}, {"PUT", true}, {"GET", false}, {"HEAD", false}};
  for (const auto& [method, fails] : cases) {
    auto target = std::string("/answer?drop=1&m=") + method;
    auto answer = runSync(context, loader.load(request(site(target), method)));
    EXPECT_EQ(answer.has_value(), fails) << method;
    if (answer) EXPECT_EQ(answer->failReason, "Failed") << method;
    EXPECT_EQ(siteRequestsFor(target), 1) << method;
    EXPECT_TRUE(log.has("[kiv-webview] bound load failed " + site(target))) << method;
  }
}

TEST_F(BoundHostLoader, LeavesARedirectToTheWebViewToFollow) {
  auto answer = runSync(context, loader.load(request(site("/go-sub"))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 302u);
  auto location = std::find_if(answer->headers.begin(), answer->headers.end(),
                               [](const auto& header) { return header.first == "Location"; });
  ASSERT_NE(location, answer->headers.end());
  EXPECT_EQ(location->second, "https://api.www.kivsite.test/api/ping");
  EXPECT_EQ(siteRequestsFor("/api/ping"), 0) << "the web view asks for the next hop itself";
}

TEST_F(BoundHostLoader, KeepsEveryValueOfARepeatedHeader) {
  auto answer = runSync(context, loader.load(request(site("/answer?cookies=2"))));
  ASSERT_TRUE(answer);
  HeaderList cookies;
  for (const auto& header : answer->headers) {
    if (header.first == "Set-Cookie") cookies.push_back(header);
  }
  HeaderList expected{{"Set-Cookie", "first=1; Path=/"}, {"Set-Cookie", "second=2; Path=/"}};
  EXPECT_EQ(cookies, expected);
}

TEST_F(BoundHostLoader, RepairsJsonAnswersOnTheWay) {
  auto answer = runSync(context, loader.load(request(site("/im-api/user"))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->contentType, "application/json");
  EXPECT_EQ(Json::parse(answer->body)["data"]["user_uid"], 7);
}

TEST_F(BoundHostLoader, ForwardsThePagesHeadersButNotThoseOfItsConnection) {
  HeaderList offered{
      {"Accept", "*/*"},       {"Cookie", "s=1"},         {"Origin", "https://www.kivsite.test"},
      {"content-type", "a/b"}, {"referer", "r"},          {"Authorization", "Bearer t"},
      {"X-Token", "1"},        {"Host", "elsewhere"},     {"Content-Length", "9"},
      {"Connection", "close"}, {"Accept-Encoding", "br"}, {"Transfer-Encoding", "chunked"}};
  HeaderList expected(offered.begin(), offered.begin() + 7);
  EXPECT_EQ(loader._forwardHeaders(offered), expected);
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

TEST_F(MainDocument, DoesNothingBeforeTheEndpointIsReady) {
  test::LogCapture log;
  auto view = webView();
  runSync(context, loadMainDocument(*dns, view));
  EXPECT_FALSE(log.has("load main doc"));
  EXPECT_FALSE(mainDocumentLoads().lastMainDocUrl);
}

TEST_F(MainDocument, SkipsARepeatWithinEightSecondsUnlessForced) {
  test::LogCapture log;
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
  Clock::advance(4s);
  runSync(context, loadMainDocument(*dns, view));
  EXPECT_EQ(log.count("[kiv-webview] load main doc: " + entry), 2);
  runSync(context, loadMainDocument(*dns, view, std::nullopt, true));
  EXPECT_EQ(log.count("[kiv-webview] load main doc: " + entry), 3);

  Clock::advance(29s);
  EXPECT_TRUE(mainDocLoadedRecently(entry));
  EXPECT_FALSE(mainDocLoadedRecently(entry + "&x=1"));
  Clock::advance(1s);
  EXPECT_FALSE(mainDocLoadedRecently(entry));
}

TEST_F(MainDocument, TheFixedSiteIsLoadedDirectly) {
  test::LogCapture log;
  runSync(context, dns->activateFixedSiteFallback("test"));
  auto view = webView();
  runSync(context, loadMainDocument(*dns, view, std::string("https://localhost/news")));
  EXPECT_TRUE(log.has("[kiv-debug] load direct: https://localhost/news"));
  EXPECT_EQ(mainDocumentLoads().lastMainDocUrl, "https://localhost/news");
}

// The shell's road in a real Chromium: the site's requests go through the bound
// host loader, and what the site receives is what the page sent.
class BoundHostLoaderInChromium : public MainDocument {
 protected:
  std::shared_ptr<ChromiumWebView> pageThroughTheLoader() {
    runSync(context, dns->runAliDnsBootstrap());
    auto view = webView();
    auto intercept = [this](InterceptedRequest request) { return answer(std::move(request)); };
    runSync(context, view->setInterceptor({InterceptPattern{}}, intercept));
    return view;
  }

  boost::asio::awaitable<std::optional<CustomResponse>> answer(InterceptedRequest request) {
    auto url = request.url;
    auto answer = co_await loader.load(std::move(request));
    if (answer) served.push_back(url);
    co_return answer;
  }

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
    EXPECT_TRUE(wasServed(target)) << target;
    EXPECT_EQ(seen[0].method, method) << target;
    EXPECT_TRUE(seen[0].body == body)
        << target << ": " << seen[0].body.size() << " bytes of " << body.size();
  }
  auto cookies = eval(*view, "document.cookie").get<std::string>();
  EXPECT_NE(cookies.find("first=1"), std::string::npos) << cookies;
  EXPECT_NE(cookies.find("second=2"), std::string::npos) << cookies;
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
  EXPECT_TRUE(wasServed("/answer?k=form&body=posted"));
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "q=a+b%26c+%E2%9C%93");
}

TEST_F(BoundHostLoaderInChromium, ARequestTheSiteDroppedFailsInThePageAndIsNotSentAgain) {
  auto view = pageThroughTheLoader();
  load(*view, site("/layer/plain.html"));
  auto outcome = eval(*view, R"(fetch('/answer?drop=1', { method: 'POST', body: 'once' })
      .then(r => 'answered ' + r.status, e => 'failed: ' + e.name))");
  EXPECT_EQ(outcome, "failed: TypeError");
  EXPECT_EQ(seenFor("/answer?drop=1").size(), 1u);
}

// A form's file stays inside Chromium: such a request goes to the site the
// web view's own way, whole and once.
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
  EXPECT_FALSE(wasServed("/answer?k=file"));
  EXPECT_NE(seen[0].body.find(content), std::string::npos);
  EXPECT_NE(seen[0].body.find("with a file"), std::string::npos);
}

}  // namespace
}  // namespace kiv
