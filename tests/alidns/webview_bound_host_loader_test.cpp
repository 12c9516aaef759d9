#include "alidns/webview_bound_host_loader.hpp"

#include <gtest/gtest.h>

#include "platform/cdp/chromium_browser.hpp"
#include "support/chromium_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

using namespace std::chrono_literals;
using test::runSync;

InterceptedRequest request(std::string url, std::string method = "GET", HeaderList headers = {}) {
  return InterceptedRequest{std::move(url), std::move(method), std::move(headers), "Other", false, std::nullopt};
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
  for (const auto& [url, taken] : cases) EXPECT_EQ(loader.shouldIntercept(request(url)), taken) << url;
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
  EXPECT_EQ(echo["body"], "") << "the intercepted request carries no body";
  EXPECT_EQ(echo["referer"], "https://www.kivsite.test") << "the site stands in for a missing Referer";
}

TEST_F(BoundHostLoader, RepairsJsonAnswersOnTheWay) {
  auto answer = runSync(context, loader.load(request(site("/im-api/user"))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->contentType, "application/json");
  EXPECT_EQ(Json::parse(answer->body)["data"]["user_uid"], 7);
}

TEST_F(BoundHostLoader, ForwardsOnlyTheHeadersTheSiteNeeds) {
  HeaderList offered{{"Accept", "*/*"}, {"Cookie", "s=1"}, {"Origin", "x"}, {"content-type", "a/b"}, {"Referer", "r"}};
  HeaderList expected{{"Accept", "*/*"}, {"Cookie", "s=1"}, {"content-type", "a/b"}, {"Referer", "r"}};
  EXPECT_EQ(loader._forwardHeaders(offered), expected);
}

TEST(BoundHostLoaderRules, GuessesTypesOfUntypedAnswersAndKnowsHeavySegments) {
  const std::pair<const char*, const char*> types[] = {
      {"https://a/x.html", "text/html"}, {"https://a/x.HTM", "text/html"}, {"https://a/x.js", "application/javascript"},
      {"https://a/x.css", "text/css"},   {"https://a/x.json", "application/json"},
      {"https://a/x.svg", "image/svg+xml"}, {"https://a/x", "application/octet-stream"},
  };
  for (const auto& [url, type] : types) EXPECT_EQ(WebViewBoundHostLoader::_guessContentType(url), type) << url;
  EXPECT_TRUE(WebViewBoundHostLoader::_isHeavyStreamUrl("https://a/s/1.m4s?x=1"));
  EXPECT_FALSE(WebViewBoundHostLoader::_isHeavyStreamUrl("https://a/pull/index.m3u8"));
  EXPECT_FALSE(WebViewBoundHostLoader::_isHeavyStreamUrl("::"));
}

// The main-document loads go to a real web view; what counts is which ones the guard lets through.
class MainDocument : public test::ChromiumFixture {
 protected:
  MainDocument() {
    dns = std::make_shared<DnsService>(context.get_executor(), loadSettingsFrom(world.settingsFile()).settings,
                                       preferences);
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

}  // namespace
}  // namespace kiv
