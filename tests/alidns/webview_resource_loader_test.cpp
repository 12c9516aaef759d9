#include "alidns/webview_resource_loader.hpp"

#include <gtest/gtest.h>

#include "alidns/answer_freshness.hpp"
#include "alidns/webview_image_debug.hpp"
#include "base/text.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

using test::runSync;

InterceptedRequest imageRequest(std::string url, std::string method = "GET",
                                bool mainFrame = false) {
  return InterceptedRequest{std::move(url), std::move(method), {}, "Image", mainFrame};
}

std::vector<std::string> messages() {
  std::vector<std::string> texts;
  for (const auto& entry : WebViewImageDebug::instance().entries()) texts.push_back(entry.message);
  return texts;
}

class ResourceLoader : public test::SiteFixture {
 protected:
  // The log is shared by the whole process, and the tests below read entries by position, so it
  // has to start empty.
  ResourceLoader() { WebViewImageDebug::instance().clear(); }
  WebViewDohResourceLoader loader{dns};
};

TEST(ResourceLoaderRules, TakesImageLikeGetAndHeadRequestsOnly) {
  struct Case {
    std::string url;
    std::string method;
    bool mainFrame;
    bool taken;
  };
  const Case cases[] = {
      {"https://cdn.example/a/logo.PNG", "GET", false, true},
      {"https://cdn.example/a/logo.png", "GET", true, false},  // a main-frame image is a page
      {"https://cdn.example/a/logo.png", "POST", false, false},
      {"https://cdn.example/a/logo.png", "head", false, true},
      {"https://cdn.example/live/cover.png", "GET", false, false},  // the stream rule comes first
      {"https://cdn.example/hls/thumb.jpg", "GET", false, false},
      {"https://cdn.example/static/app.js", "GET", false,
       true},  // looks like one: handed back later
      {"https://cdn.example/x?format=webp", "GET", false, true},
      {"https://cdn.example/readme.txt", "GET", false, false},
      {"ftp://cdn.example/a.png", "GET", false, false},
      {"not a url", "GET", false, false},
  };
  auto dns = std::shared_ptr<DnsService>();
  WebViewDohResourceLoader loader(dns);
  for (const auto& c : cases) {
    EXPECT_EQ(loader.shouldIntercept(imageRequest(c.url, c.method, c.mainFrame)), c.taken)
        << c.url << " " << c.method;
  }
}

// Chromium says what a request is for: the site's scripts, styles and fonts
// under "/static/" or "/assets/" are not the image loader's, whatever their path.
TEST(ResourceLoaderRules, LeavesWhatChromiumNamesScriptStyleOrFontToTheSite) {
  const std::pair<const char*, bool> cases[] = {
      {"Script", false}, {"Stylesheet", false}, {"Font", false},
      {"Fetch", false},  {"Image", true},       {"Other", true},
  };
  auto dns = std::shared_ptr<DnsService>();
  WebViewDohResourceLoader loader(dns);
  for (const auto& [type, taken] : cases) {
    InterceptedRequest request{"https://www.kivsite.test/static/app.js", "GET", {}, type, false};
    EXPECT_EQ(loader.shouldIntercept(request), taken) << type;
    EXPECT_EQ(isImageLikeRequest(request), taken) << type;
  }
}

TEST(ResourceLoaderRules, GuessesImageTypesFromThePath) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://a/x.PNG", "image/png"},
      {"https://a/x.jpg", "image/jpeg"},
      {"https://a/x.gif", "image/gif"},
      {"https://a/x.webp", "image/webp"},
      {"https://a/x.svg", "image/svg+xml"},
      {"https://a/x.ico", "image/x-icon"},
      {"https://a/x.bmp", "image/jpeg"},
      {"https://a/x.avif", "image/jpeg"},
      {"::", "image/jpeg"},
  };
  for (const auto& [url, type] : cases)
    EXPECT_EQ(WebViewDohResourceLoader::_guessContentType(url), type) << url;
  EXPECT_EQ(upgradeHttpToHttps("http://a/x.png?q=1"), "https://a/x.png?q=1");
  EXPECT_EQ(upgradeHttpToHttps("ftp://a/x.png"), "ftp://a/x.png");
}

TEST_F(ResourceLoader, FetchesPlainHttpImagesOverHttpsAndCachesBothForms) {
  auto plain = "http://www.kivsite.test/img/a.png";
  auto secure = "https://www.kivsite.test/img/a.png";
  auto answer = runSync(context, loader.load(imageRequest(plain)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->contentType, "image/png");
  EXPECT_EQ(answer->body.substr(1, 3), "PNG");
  EXPECT_EQ(siteRequestsFor("/img/a.png"), 1);
  // One fetch is stored under the http and the https URL, which gives two entries for one image.
  EXPECT_EQ(loader.cacheSize(), 2u);

  ASSERT_TRUE(runSync(context, loader.load(imageRequest(secure))));
  // A HEAD request is answered from the entry that a GET stored.
  ASSERT_TRUE(runSync(context, loader.load(imageRequest(plain, "HEAD"))));
  EXPECT_EQ(siteRequestsFor("/img/a.png"), 1) << "both forms are answered from the cache";
  auto texts = messages();
  // The fetch logs two entries, the upgrade notice and the result, and each cache hit logs one.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "HTTP→HTTPS 拉取图片");
  EXPECT_EQ(WebViewImageDebug::instance().entries()[0].url, std::string(plain) + " -> " + secure);
  EXPECT_EQ(texts[1].rfind("成功 70B ", 0), 0u) << texts[1];
  EXPECT_NE(texts[1].find("ms type=image/png"), std::string::npos);
  EXPECT_EQ(texts[2], "命中缓存");
  EXPECT_EQ(texts[3], "命中缓存");
}

// The site sees the fetch metadata Chromium's network stack would have added.
TEST_F(ResourceLoader, AnImageGoesWithTheFetchMetadataOfABrowsersImage) {
  ASSERT_TRUE(runSync(context, loader.load(imageRequest("https://www.kivsite.test/img/a.png"))));
  auto seen = world.site().seenRequests();
  auto found = std::find_if(seen.begin(), seen.end(),
                            [](const auto& request) { return request.target == "/img/a.png"; });
  ASSERT_NE(found, seen.end());
  EXPECT_EQ(found->fetchMetadata, "same-origin no-cors image");
}

TEST_F(ResourceLoader, PassesOnWhatIsNotAnImageAndCachesNoneOfIt) {
  auto script = site("/static/app.js");
  for (int i = 1; i <= 2; ++i) {
    auto answer = runSync(context, loader.load(imageRequest(script)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "window.app = 1;");
    // The count grows by one per round. A cached script would leave it at 1 in the second round,
    // and a script fetched by the loader and then again by the web view would push it higher.
    EXPECT_EQ(siteRequestsFor("/static/app.js"), i)
        << "the page's request went out once, and no more";
  }
  EXPECT_EQ(messages()[1], "非图片类型: application/javascript，交回 WebView");

  auto missing = runSync(context, loader.load(imageRequest(site("/img/missing.png"))));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
  EXPECT_EQ(missing->body, "none");
  EXPECT_EQ(siteRequestsFor("/img/missing.png"), 1);
  auto failure = messages().back();
  EXPECT_EQ(failure.rfind("失败 ", 0), 0u) << failure;
  EXPECT_NE(failure.find("ms: HTTP 404"), std::string::npos) << failure;
  EXPECT_EQ(WebViewImageDebug::instance().entries().back().level, ImageDebugLevel::error);
  EXPECT_EQ(loader.cacheSize(), 0u);
}

TEST_F(ResourceLoader, ATransferThatFailsIsLoggedWithItsAreaTag) {
  test::LogCapture log;
  dns->hostIpBinding.set("img.kivdead.test", "127.0.0.69");  // nothing listens there
  auto answer = runSync(context, loader.load(imageRequest("https://img.kivdead.test/a.png")));
  EXPECT_FALSE(answer) << "never sent: the web view tries it itself";
  EXPECT_TRUE(log.has("[doh-img] fetch failed https://img.kivdead.test/a.png: ")) << log.text();
}

// Empty and error answers reach the page as they came, once each; only a
// request that never left goes back to the web view (absent).
TEST_F(ResourceLoader, AnAnswerThatArrivedIsTheAnswer) {
  const std::pair<const char*, unsigned> answers[] = {{"/answer?image=1", 200},
                                                      {"/answer?image=1&status=204", 204},
                                                      {"/answer?image=1&status=500", 500}};
  for (const auto& [target, status] : answers) {
    // Asks twice because a single request could not show whether the empty or failed answer had
    // been stored.
    for (int i = 1; i <= 2; ++i) {
      auto answer = runSync(context, loader.load(imageRequest(site(target))));
      ASSERT_TRUE(answer) << target;
      EXPECT_EQ(answer->status, status) << target;
      EXPECT_EQ(answer->body, "") << target;
      EXPECT_EQ(siteRequestsFor(target), i) << target << ": once per request, and never cached";
    }
  }
  dns->hostIpBinding.set(testworld::kSiteHost, "127.0.0.51");  // nothing listens there
  // Kept-alive connections would bypass the new binding, so they are closed before the refused
  // request.
  dns->aliDnsHttp.get()->httpClient().closeIdleConnections();
  EXPECT_FALSE(runSync(context, loader.load(imageRequest(site("/img/refused.png")))));
  EXPECT_EQ(messages().back().rfind("失败 ", 0), 0u) << messages().back();
}

TEST_F(ResourceLoader, CachesOnlyImagesABrowserCouldReuse) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"?cache=max-age=600", true},
      {"?cache=private", true},
      {"?vary=Accept", true},
      {"?cache=no-store", false},
      {"?cache=no-cache", false},
      {"?cache=public,no-store", false},
      {"?vary=*", false},
      {"?cache=max-age=0", false},
      {"?cache=max-age=0,must-revalidate", false},
      {"?cache=max-age=60&aged=60", false},
      {"?expires=past", false},
      {"?cache=max-age=60&expires=past", true},
  };
  for (const auto& [query, cached] : cases) {
    auto target = std::string("/img/kept.png") + query;
    ASSERT_TRUE(runSync(context, loader.load(imageRequest(site(target)))));
    ASSERT_TRUE(runSync(context, loader.load(imageRequest(site(target)))));
    EXPECT_EQ(siteRequestsFor(target), cached ? 1 : 2) << target;
  }
}

// An answer is reused only while it is fresh, and its Set-Cookie was the first
// answer's alone: a cached copy never sets an older cookie over a newer one.
TEST_F(ResourceLoader, ACachedImageServesWhileFreshAndNeverSetsItsCookieAgain) {
  Clock::freeze();
  auto target = std::string("/img/fresh.png?cache=max-age=60&aged=10&cookie=seen=1");
  auto cookiesOf = [](const CustomResponse& answer) {
    return std::count_if(answer.headers.begin(), answer.headers.end(),
                         [](const auto& header) { return toLower(header.first) == "set-cookie"; });
  };
  auto first = runSync(context, loader.load(imageRequest(site(target))));
  ASSERT_TRUE(first);
  EXPECT_EQ(cookiesOf(*first), 1);
  Clock::advance(std::chrono::seconds(49));
  auto cached = runSync(context, loader.load(imageRequest(site(target))));
  ASSERT_TRUE(cached);
  EXPECT_EQ(siteRequestsFor(target), 1) << "fresh for 60 s less the 10 it came aged";
  EXPECT_EQ(cookiesOf(*cached), 0);
  Clock::advance(std::chrono::seconds(1));
  ASSERT_TRUE(runSync(context, loader.load(imageRequest(site(target)))));
  EXPECT_EQ(siteRequestsFor(target), 2) << "stale: asked for again";
}

TEST(AnswerFreshness, ReadsMaxAgeAgeAndExpires) {
  using std::chrono::seconds;
  const std::pair<HeaderList, std::optional<seconds>> cases[] = {
      {{}, std::nullopt},
      {{{"Cache-Control", "public, max-age=300"}}, seconds(300)},
      {{{"Cache-Control", "max-age=300"}, {"Age", "100"}}, seconds(200)},
      {{{"Cache-Control", "max-age=abc"}}, std::nullopt},
      {{{"Expires", "Thu, 01 Jan 1970 00:10:00 GMT"}, {"Date", "Thu, 01 Jan 1970 00:00:00 GMT"}},
       seconds(600)},
      {{{"Expires", "0"}}, seconds(0)},
      {{{"Cache-Control", "max-age=5"}, {"Expires", "0"}}, seconds(5)},
  };
  for (const auto& [headers, freshness] : cases) EXPECT_EQ(explicitFreshness(headers), freshness);
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_FALSE(parseHttpDate("Sunday, 06-Nov-94 08:49:37"));
}

TEST_F(ResourceLoader, ACachedAnswerServesOnlyRequestsItVariesOnAlike) {
  auto url = site("/img/kept.png?vary=Referer");
  // Only the Referer differs between calls, so a second fetch can only come from the Vary rule:
  // /a, /a, /b makes two requests.
  auto from = [&](const std::string& referer) {
    auto request = imageRequest(url);
    request.headers = {{"Referer", referer}};
    return runSync(context, loader.load(request));
  };
  ASSERT_TRUE(from(site("/a")));
  ASSERT_TRUE(from(site("/a")));
  EXPECT_EQ(siteRequestsFor("/img/kept.png?vary=Referer"), 1);
  ASSERT_TRUE(from(site("/b")));
  EXPECT_EQ(siteRequestsFor("/img/kept.png?vary=Referer"), 2)
      << "another Referer is another answer";
}

TEST_F(ResourceLoader, EvictsTheLeastRecentlyUsedAnswerBeyond256) {
  auto answer = std::make_shared<const CustomResponse>(
      CustomResponse{200, "OK", "image/png", "utf-8", {}, "png"});
  for (int i = 0; i < 256; ++i)
    loader._putCache(site("/img/" + std::to_string(i) + ".png"), answer);
  // A hit makes the first entry the newest, so the second one is evicted instead.
  ASSERT_TRUE(runSync(context, loader.load(imageRequest(site("/img/0.png")))));
  loader._putCache(site("/img/new.png"), answer);
  EXPECT_EQ(loader.cacheSize(), 256u);
  EXPECT_TRUE(runSync(context, loader.load(imageRequest(site("/img/0.png")))));
  EXPECT_EQ(siteRequestsFor("/img/0.png"), 0);
  ASSERT_TRUE(runSync(context, loader.load(imageRequest(site("/img/1.png")))));
  EXPECT_EQ(siteRequestsFor("/img/1.png"), 1) << "the evicted entry is fetched again";
}

TEST_F(ResourceLoader, ForwardsThePagesHeadersAndAddsTheSiteAsReferer) {
  HeaderList offered{
      {"Cookie", "a=1"}, {"User-Agent", "UA"}, {"X-Other", "x"}, {"accept", "image/*"}};
  HeaderList expected{{"Cookie", "a=1"},
                      {"User-Agent", "UA"},
                      {"X-Other", "x"},
                      {"accept", "image/*"},
                      {"Referer", "https://www.kivsite.test"}};
  EXPECT_EQ(loader._buildRequestHeaders(offered), expected);
  HeaderList ownReferer{{"Referer", "https://elsewhere/"}};
  EXPECT_EQ(loader._buildRequestHeaders(ownReferer), ownReferer);
}

}  // namespace
}  // namespace kiv
