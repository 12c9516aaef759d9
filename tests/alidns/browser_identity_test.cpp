#include "alidns/browser_identity.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(BrowserIdentity, TheShellsRequestsSayWhatChromiumsSayAndKeepTheirOwn) {
  BrowserIdentity identity;
  identity.learnFrom({{"Accept", "*/*"},
                      {"User-Agent", "Mozilla/5.0 Chrome/156"},
                      {"sec-ch-ua", "\"Chromium\";v=\"156\""},
                      {"sec-ch-ua-mobile", "?0"},
                      {"sec-ch-ua-platform", "\"Linux\""},
                      {"Referer", "https://page/"}});
  identity.learnLanguages({"en-US", "en"});
  auto headers = identity.completed({{"Accept", "application/json"}, {"user-agent", "page's own"}},
                                    {"same-origin", "cors", "empty"});
  HeaderList expected{{"Accept", "application/json"},
                      {"user-agent", "page's own"},
                      {"sec-ch-ua", "\"Chromium\";v=\"156\""},
                      {"sec-ch-ua-mobile", "?0"},
                      {"sec-ch-ua-platform", "\"Linux\""},
                      {"Accept-Language", "en-US,en;q=0.9"},
                      {"Sec-Fetch-Site", "same-origin"},
                      {"Sec-Fetch-Mode", "cors"},
                      {"Sec-Fetch-Dest", "empty"}};
  EXPECT_EQ(headers, expected);
  HeaderList socket{{"User-Agent", "Mozilla/5.0 Chrome/156"},
                    {"Accept-Language", "en-US,en;q=0.9"}};
  EXPECT_EQ(identity.forWebSocket(), socket);
  identity.learnFrom({{"Accept", "*/*"}});
  EXPECT_EQ(identity.forWebSocket(), socket) << "a request that names no browser teaches nothing";
}

TEST(BrowserIdentity, LanguagesWeighAsChromiumWeighsThem) {
  const std::pair<std::vector<std::string>, const char*> cases[] = {
      {{}, ""},
      {{"zh-CN"}, "zh-CN"},
      {{"zh-CN", "zh", "en-US", "en"}, "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7"},
      {{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"},
       "a,b;q=0.9,c;q=0.8,d;q=0.7,e;q=0.6,f;q=0.5,g;q=0.4,h;q=0.3,i;q=0.2,j;q=0.1,k;q=0.1,l;q=0.1"},
  };
  for (const auto& [languages, header] : cases)
    EXPECT_EQ(BrowserIdentity::acceptLanguageOf(languages), header);
}

TEST(BrowserIdentity, TellsHowARequestStandsToItsPage) {
  const std::tuple<const char*, const char*, const char*> cases[] = {
      {"https://www.kivsite.test/api", "https://www.kivsite.test/", "same-origin"},
      {"https://api.kivsite.test/x", "https://www.kivsite.test", "same-site"},
      {"http://www.kivsite.test/x", "https://www.kivsite.test", "cross-site"},
      {"https://cdn.example/x", "https://www.kivsite.test", "cross-site"},
      {"not a url", "https://www.kivsite.test", "cross-site"},
  };
  for (const auto& [url, page, relation] : cases)
    EXPECT_EQ(BrowserIdentity::siteRelation(url, page), relation) << url;
}

}  // namespace
}  // namespace kiv
