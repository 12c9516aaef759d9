#include "base/url.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Url, ParsesTheParts) {
  auto url = Url::parse("  HTTPS://WWW.Example.COM:8443/a/b?x=1&y=%20z#frag ");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "www.example.com");
  EXPECT_EQ(url->port, "8443");
  EXPECT_EQ(url->effectivePort(), 8443);
  EXPECT_EQ(url->target(), "/a/b?x=1&y=%20z");
  EXPECT_EQ(url->origin(), "https://www.example.com:8443");
  EXPECT_EQ(url->toString(), "https://www.example.com:8443/a/b?x=1&y=%20z#frag");
}

TEST(Url, DefaultPortsFollowTheScheme) {
  const std::pair<const char*, unsigned short> cases[] = {
      {"https://h/", 443}, {"wss://h/", 443}, {"http://h/", 80}, {"ws://h", 80}, {"https://h:99999/", 443}};
  for (const auto& [text, port] : cases) EXPECT_EQ(Url::parse(text)->effectivePort(), port) << text;
}

TEST(Url, BadInputGivesNothingInsteadOfThrowing) {
  for (const char* text : {"http://exa mple.com/", "https://[::1/", "%zz", "http://a b/"}) {
    EXPECT_NO_THROW(EXPECT_FALSE(Url::parse(text)) << text);
  }
}

TEST(Url, QueryParametersAreDecodedAndEncodedInOrder) {
  auto url = Url::parse("https://h/p?b=2&a=x%2By&c=one+two&flag");
  auto params = url->queryParams();
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"a", "x+y"}));
  EXPECT_EQ(params[2].second, "one two");
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"flag", ""}));
  std::vector<std::pair<std::string, std::string>> written{{"name", "a b&c"}, {"key", "=?#"}};
  url->setQueryParams(written);
  EXPECT_EQ(url->target(), "/p?name=a%20b%26c&key==?%23");
  EXPECT_EQ(Url::parse(url->toString())->queryParams(), written);
}

TEST(Url, ResolvesRelativeReferences) {
  auto base = Url::parse("https://site.test/a/b?q=1");
  EXPECT_EQ(base->resolve("/c")->toString(), "https://site.test/c");
  EXPECT_EQ(base->resolve("d")->toString(), "https://site.test/a/d");
  EXPECT_EQ(base->resolve("https://sub.site.test/x")->host, "sub.site.test");
}

TEST(Url, RecognisesAddressLiterals) {
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_TRUE(isIpLiteral("::1"));
  EXPECT_FALSE(isIpLiteral("www.kivsite.test"));
  EXPECT_FALSE(isIpLiteral("1.2.3"));
  EXPECT_EQ(Url::parse("https://[::1]:8/")->host, "::1");
}

}  // namespace
}  // namespace kiv
