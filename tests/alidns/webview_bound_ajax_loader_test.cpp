#include "alidns/webview_bound_ajax_loader.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/log_capture.hpp"
#include "support/site_fixture.hpp"

namespace kiv {
namespace {

using test::runSync;

class AjaxLoader : public test::SiteFixture {
 protected:
  Json echoOf(const std::optional<ApiAnswer>& answer) {
    return answer ? Json::parse(answer->text) : Json();
  }
  Json echoOf(const ApiAnswer& answer) { return Json::parse(answer.text); }
  WebViewBoundAjaxLoader loader{dns};
};

// A path with an API prefix is completed with the site's origin, and an absolute URL of the site
// comes back as it was. No value means the call is not proxied, which also holds for a playlist
// under /api/.
TEST_F(AjaxLoader, ResolvesOnlyApiCallsOfTheSite) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/prod-api/match/list?d=1", site("/prod-api/match/list?d=1")},
      {"/prod-api/app.js", std::nullopt},  // static assets are never proxied
      {"/news", std::nullopt},
      {"prod-api/x", std::nullopt},  // relative without a leading slash
      {site("/im-api/user"), site("/im-api/user")},
      {"https://api.www.kivsite.test/v2/api/list", "https://api.www.kivsite.test/v2/api/list"},
      {"/v2/api/list", std::nullopt},  // "/api/" in the middle counts only with the site's host
      {site("/api/player.m3u8"), std::nullopt},
      {"https://elsewhere.example/prod-api/x", std::nullopt},
      {"data:application/json,{}", std::nullopt},
      // What browsers leave unescaped stays on the proxy, as written.
      {"/prod-api/list?ids[]=1&x=a|b^c%", site("/prod-api/list?ids[]=1&x=a|b^c%")},
      {site("/prod-api/a|b/list?p=%zz"), site("/prod-api/a|b/list?p=%zz")},
  };
  for (const auto& [url, bound] : cases) EXPECT_EQ(loader._resolveBoundUrl(url), bound) << url;
}

TEST_F(AjaxLoader, KnowsStreamMediaByPathAndHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://a.example/x/index.M3U8", true},
      {"https://a.example/live/1", true},
      {"https://pull.a.example/x", true},
      {"https://pull-flv.a.example/x", true},
      {"https://a.example/prod-api/x", false},
      {"DATA:video/mp4,xx.flv", false},
      {"/x/index.m3u8", false},
      {"ws://a.example/x.flv", false},
  };
  for (const auto& [url, stream] : cases) EXPECT_EQ(loader._isStreamMediaUrl(url), stream) << url;
}

TEST(AjaxLoaderRules, CarriesShortAnswersPercentEncodedAndLongOnesInBase64) {
  std::string exact(4095, 'a');
  exact += "中";  // one UTF-16 unit, three bytes
  EXPECT_EQ(_dataUrl(exact, false),
            "data:text/plain;charset=utf-8," + std::string(4095, 'a') + "%E4%B8%AD");
  auto longer = exact + "b";
  EXPECT_EQ(_dataUrl(longer, true), "data:application/json;base64," + encodeBase64(longer));
  EXPECT_EQ(_dataUrl(R"({"a":"b c"})", true),
            "data:application/json;charset=utf-8,%7B%22a%22%3A%22b%20c%22%7D");
  EXPECT_TRUE(_isJsonBody(" \n[1]"));
  EXPECT_FALSE(_isJsonBody("ok {"));
}

// Bytes on the XHR hook's road go as a data: URL of the site's type, charset and all.
TEST(AjaxLoaderRules, TheBytesOfAnAnswerKeepTheSitesTypeAndCharset) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "application/octet-stream"},
      {"application/x-protobuf", "application/x-protobuf"},
      {"text/plain; charset=GBK", "text/plain;charset=GBK"},
      {"text/html;charset=\"Shift_JIS\"; q=1", "text/html;charset=Shift_JIS"},
      {"Image/PNG; name=x", "Image/PNG"},
  };
  for (const auto& [type, carried] : cases) EXPECT_EQ(_dataUrlType(type), carried) << type;
}

// The fetch road's reply keeps the status of every answer but a plain 200.
TEST(AjaxLoaderRules, ARepliedTextKeepsItsStatusAndType) {
  const std::pair<ApiAnswer, Json> cases[] = {
      {{200, "{}", {}, "application/json"}, "{}"},
      {{404, "gone", {}, "text/plain"},
       {{"status", 404}, {"body", "gone"}, {"type", "text/plain"}}},
      {{401, "{\"code\":401}", {}, "application/json"},
       {{"status", 401}, {"body", "{\"code\":401}"}, {"type", "application/json"}}},
  };
  for (const auto& [answer, reply] : cases)
    EXPECT_EQ(boundFetchReply(answer), reply) << answer.status;
}

TEST_F(AjaxLoader, ProxiesAFetchWithItsMethodAndJsonBody) {
  auto echo = echoOf(
      runSync(context, loader.proxyBoundFetch("/prod-api/echo", "put", std::string(R"({"a":1})"))));
  EXPECT_EQ(echo["method"], "PUT");
  EXPECT_EQ(echo["body"], R"({"a":1})");
  EXPECT_EQ(echo["contentType"], "application/json;charset=UTF-8");
  EXPECT_EQ(echo["accept"], "application/json, text/plain, */*");
  EXPECT_EQ(echo["referer"], "https://www.kivsite.test");

  auto get = echoOf(
      runSync(context, loader.proxyBoundFetch(site("/prod-api/echo"), "GET", std::string("x"))));
  EXPECT_EQ(get["body"], "") << "a GET carries no body";
  EXPECT_EQ(get["contentType"], "");
}

// Parsing the URL and writing it out again could escape the brackets, the bar or the lone percent
// sign, and the site would then see a different target.
TEST_F(AjaxLoader, ForwardsTheUrlAsThePageWroteIt) {
  auto echo = echoOf(
      runSync(context, loader.proxyBoundFetch("/prod-api/echo?ids[]=1&x=a|b^c%", "GET", {})));
  EXPECT_EQ(echo["target"], "/prod-api/echo?ids[]=1&x=a|b^c%");
  AjaxRequest xhr{site("/prod-api/echo?ids[]=1&x=a|b^c%"), "POST", {}, std::string("p=1")};
  auto rewritten = runSync(context, loader.interceptAjax(xhr));
  ASSERT_TRUE(rewritten);
  // The answer is percent-encoded inside the data URL, so the lone "%" that ends the target shows
  // up as %25, followed by %22 for the closing quote.
  EXPECT_NE(rewritten->url.find(
                "%22target%22%3A%22%2Fprod-api%2Fecho%3Fids%5B%5D%3D1%26x%3Da%7Cb%5Ec%25%22"),
            std::string::npos)
      << rewritten->url;
}

// Origins are compared with the default port filled in, so ":443" makes no difference. A subdomain
// is another origin and gets cookies only with include.
TEST_F(AjaxLoader, SendsCookiesWhereTheBrowserWould) {
  const std::string page = "https://www.kivsite.test";
  struct Case {
    std::string url;
    Credentials credentials;
    std::string pageOrigin;
    bool sends;
  };
  const Case cases[] = {
      {site("/prod-api/x"), Credentials::sameOrigin, page, true},
      {"https://www.kivsite.test:443/prod-api/x", Credentials::sameOrigin, page, true},
      {site("/prod-api/x"), Credentials::sameOrigin, "", true},  // the site's own page
      {"https://api.www.kivsite.test/api/x", Credentials::sameOrigin, page, false},
      {"https://api.www.kivsite.test/api/x", Credentials::include, page, true},
      {site("/prod-api/x"), Credentials::omit, page, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loader._sendsCookies(c.url, c.credentials, c.pageOrigin), c.sends) << c.url;
  EXPECT_EQ(credentialsNamed("omit"), Credentials::omit);
  EXPECT_EQ(credentialsNamed("include"), Credentials::include);
  // An empty name falls back to same-origin, which is also the default of fetch in browsers.
  EXPECT_EQ(credentialsNamed(""), Credentials::sameOrigin);
}

// Calls the fetching step directly. The counts show that the redirect is followed once and the
// first address is not asked again.
TEST_F(AjaxLoader, FollowsARedirectToAnotherHostOfTheSite) {
  auto answer =
      echoOf(runSync(context, loader._fetchText(site("/go-sub"), std::string("x"), {}, "POST")));
  EXPECT_EQ(answer["host"], "api.www.kivsite.test");
  EXPECT_EQ(siteRequestsFor("/go-sub"), 1);
  EXPECT_EQ(siteRequestsFor("/api/ping"), 1);
}

TEST_F(AjaxLoader, TheHopToAnotherOriginGoesWithoutThePagesAuthorization) {
  runSync(context,
          loader._fetchText(site("/go-sub"), std::nullopt, {{"Authorization", "Bearer t"}}, "GET"));
  auto seen = world.site().seenRequests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.end()[-2].authorization, "Bearer t") << "the page's own origin";
  EXPECT_EQ(seen.back().target, "/api/ping");
  EXPECT_EQ(seen.back().authorization, "");
}

// Each answer that arrived goes to the page, and the site sees each call once;
// only a call that never left is left to the page (absent, or the XHR unchanged).
TEST_F(AjaxLoader, AnAnswerThatArrivedIsTheAnswerAndNothingIsSentTwice) {
  struct Case {
    std::string query;
    unsigned status;  // 0: the connection dropped after the request arrived
    Json reply;       // what the fetch road's page script is given
    std::string xhrUrl;
  };
  const Case cases[] = {
      {"body=ok", 200, "ok", "data:text/plain;charset=utf-8,ok"},
      {"status=200", 200, {{"status", 200}, {"body", ""}}, "data:text/plain;charset=utf-8,"},
      {"status=204", 204, {{"status", 204}, {"body", ""}}, "data:text/plain;charset=utf-8,"},
      {"status=500", 500, {{"status", 500}, {"body", ""}}, "data:text/plain;charset=utf-8,"},
      {"drop=1", 0, {{"failed", true}}, WebViewBoundAjaxLoader::kFailedRequestUrl},
  };
  int number = 0;
  for (std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const auto& c : cases) {
      // A GET whose kept-alive connection broke is tried once more on a fresh
      // one, as browsers do; nothing else is sent twice.
      int most = method == "GET" && c.status == 0 ? 2 : 1;
      auto sentFittingly = [&](const std::string& target) {
        int count = siteRequestsFor(target);
        return count >= 1 && count <= most;
      };
      auto target = "/prod-api/answer?" + c.query + "&n=" + std::to_string(++number);
      auto answer = runSync(context, loader.proxyBoundFetch(target, method, std::string("b")));
      ASSERT_TRUE(answer) << method << " " << target;
      EXPECT_EQ(answer->status, c.status) << target;
      EXPECT_EQ(boundFetchReply(*answer), c.reply) << target;
      EXPECT_TRUE(sentFittingly(target))
          << method << " " << target << ": " << siteRequestsFor(target);

      target = "/prod-api/answer?" + c.query + "&n=" + std::to_string(++number);
      AjaxRequest xhr{site(target), method, {}, std::string("b")};
      auto rewritten = runSync(context, loader.interceptAjax(xhr));
      ASSERT_TRUE(rewritten);
      EXPECT_EQ(rewritten->url, c.xhrUrl) << method << " " << target;
      EXPECT_TRUE(sentFittingly(target))
          << method << " " << target << ": " << siteRequestsFor(target);
    }
  }
  // Nothing listens where the site is bound now: the connection is refused before anything is sent.
  dns->hostIpBinding.set(testworld::kSiteHost, "127.0.0.51");
  dns->aliDnsHttp.get()->httpClient().closeIdleConnections();
  EXPECT_FALSE(runSync(
      context, loader.proxyBoundFetch("/prod-api/answer?refused", "POST", std::string("b"))));
  AjaxRequest xhr{site("/prod-api/answer?refused"), "POST", {}, std::string("b")};
  EXPECT_EQ(runSync(context, loader.interceptAjax(xhr))->url, xhr.url);
}

TEST_F(AjaxLoader, HandsErrorAnswersToThePageAndRefusesOtherHosts) {
  auto failed = echoOf(
      runSync(context, loader.proxyBoundFetch("/prod-api/echo?status=500", "GET", std::nullopt)));
  EXPECT_EQ(failed["method"], "GET");
  EXPECT_FALSE(runSync(
      context, loader.proxyBoundFetch("https://elsewhere.example/prod-api/echo", "GET", {})));
}

TEST_F(AjaxLoader, LogsChatCallsAndRepairsTheirAnswers) {
  test::LogCapture log;
  auto answer =
      echoOf(runSync(context, loader.proxyBoundFetch("/im-api/user", "GET", std::nullopt)));
  EXPECT_EQ(answer["data"]["user_uid"], 7);
  EXPECT_TRUE(log.has("[kiv-im] api ok /im-api/user\n"));
  AjaxRequest xhr{site("/im-api/user"), "POST", {}, std::nullopt};
  ASSERT_TRUE(runSync(context, loader.interceptAjax(xhr)));
  EXPECT_TRUE(log.has("[kiv-im] xhr ok /im-api/user POST\n"));
}

TEST_F(AjaxLoader, RewritesAnXhrToADataUrlWithItsBodyAndHeaders) {
  AjaxRequest xhr{site("/prod-api/echo"), "POST", {{"X-Kiv-Test", "1"}}, std::string("p=1")};
  auto rewritten = runSync(context, loader.interceptAjax(xhr));
  ASSERT_TRUE(rewritten);
  const std::string prefix = "data:application/json;charset=utf-8,";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  ASSERT_EQ(rewritten->url.rfind(prefix, 0), 0u) << rewritten->url;
  // Decoded, these three read "custom":"1", "body":"p=1" and the start of the accept entry, which
  // the page did not set itself.
  EXPECT_NE(rewritten->url.find("%22custom%22%3A%221%22"), std::string::npos);
  EXPECT_NE(rewritten->url.find("%22body%22%3A%22p%3D1%22"), std::string::npos);
  EXPECT_NE(rewritten->url.find("%22accept%22%3A%22application%2Fjson"), std::string::npos);

  // A stream gives no request at all, whereas a foreign host gives the request back with its URL
  // unchanged.
  AjaxRequest stream{"https://pull.cdn.example/live.flv", "GET", {}, std::nullopt};
  EXPECT_FALSE(runSync(context, loader.interceptAjax(stream)));
  AjaxRequest foreign{"https://elsewhere.example/prod-api/x", "GET", {}, std::nullopt};
  EXPECT_EQ(runSync(context, loader.interceptAjax(foreign))->url, foreign.url);
}

// The switch must finish first. After it, both roads leave the call to the page, even for an API
// path that was proxied before.
TEST_F(AjaxLoader, ChangesNothingOnTheFixedSite) {
  runSync(context, dns->activateFixedSiteFallback("test"));
  EXPECT_FALSE(runSync(context, loader.proxyBoundFetch("/prod-api/echo", "GET", std::nullopt)));
  AjaxRequest xhr{"https://localhost/prod-api/echo", "GET", {}, std::nullopt};
  EXPECT_EQ(runSync(context, loader.interceptAjax(xhr))->url, xhr.url);
}

}  // namespace
}  // namespace kiv
