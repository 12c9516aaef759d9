#include "base/url.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Url, ParsesTheParts) {
  // The surrounding blanks are dropped, and %20 stays encoded in the target, since decoding
  // belongs to the query parameters. The fragment is absent from the target but present in the
  // full text.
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
  const std::pair<const char*, unsigned short> cases[] = {{"https://h/", 443},
                                                          {"wss://h/", 443},
                                                          {"http://h/", 80},
                                                          {"ws://h", 80},
                                                          {"https://h:99999/", 443}};
  for (const auto& [text, port] : cases) EXPECT_EQ(Url::parse(text)->effectivePort(), port) << text;
}

TEST(Url, BadInputGivesNothingInsteadOfThrowing) {
  for (const char* text :
       {"http://exa mple.com/", "https://[::1/", "https://h:8x/", "https://h:port/",
        "https://h%zz/", "http://a b/", "ht^tp://h/", "https://h/a\tb"}) {
    // The inner check runs inside the no-throw check, so an exception is reported against this
    // test's line and the loop goes on to the next text.
    EXPECT_NO_THROW(EXPECT_FALSE(Url::parse(text)) << text);
  }
}

// What browsers write but RFC 3986 does not allow: read as the browser reads
// it, and the text kept as written.
TEST(Url, TakesWhatBrowsersWriteAndKeepsItAsWritten) {
  struct Case {
    const char* text;
    const char* host;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://www.kivsite.test/prod-api/list?ids[]=1&ids[]=2", "www.kivsite.test",
       "/prod-api/list", "ids[]=1&ids[]=2"},
      {"/prod-api/x?q=a|b^c", "", "/prod-api/x", "q=a|b^c"},
      {"/prod-api/x?p=100%", "", "/prod-api/x", "p=100%"},
      {"/prod-api/x?p=%zz&q=%41", "", "/prod-api/x", "p=%zz&q=%41"},
      {"https://H.test:8443/a|b/[c]^?x={1}#f|g", "h.test", "/a|b/[c]^", "x={1}"},
  };
  for (const auto& c : cases) {
    auto url = Url::parse(c.text);
    ASSERT_TRUE(url) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    EXPECT_EQ(url->query, c.query) << c.text;
    // Limited to the cases without a host, because a host is lowercased: H.test would not come
    // back as written.
    if (url->host.empty()) EXPECT_EQ(url->toString(), c.text) << "kept as written";
  }
  auto fromPage = Url::parse("https://www.kivsite.test/prod-api/x?ids[]=1&x=a|b^c%#top");
  EXPECT_EQ(fromPage->target(), "/prod-api/x?ids[]=1&x=a|b^c%");
  EXPECT_EQ(fromPage->toString(), "https://www.kivsite.test/prod-api/x?ids[]=1&x=a|b^c%#top");
  EXPECT_EQ(fromPage->effectivePort(), 443);
  using Params = std::vector<std::pair<std::string, std::string>>;
  // The lone percent sign has no two hex digits after it, so decoding leaves it in place.
  EXPECT_EQ(fromPage->queryParams(), (Params{{"ids[]", "1"}, {"x", "a|b^c%"}}));
}

TEST(Url, QueryParametersAreDecodedAndEncodedInOrder) {
  // Covers an escaped plus, which decodes to a plus, a bare plus, which decodes to a space, and a
  // name without an equals sign, which gets an empty value.
  auto url = Url::parse("https://h/p?b=2&a=x%2By&c=one+two&flag");
  auto params = url->queryParams();
  // Stops the test on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(params.size(), 4u);
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"a", "x+y"}));
  EXPECT_EQ(params[2].second, "one two");
  EXPECT_EQ(params[3], (std::pair<std::string, std::string>{"flag", ""}));
  std::vector<std::pair<std::string, std::string>> written{
      {"name", "a b&c"}, {"key", "=?#"}, {"k+", "x+y"}};
  url->setQueryParams(written);
  // In a value, = and ? may stay bare, but &, # and + must be escaped: a bare & would start a new
  // parameter, # would end the query, and + would be read back as a space. The c after %26 is the
  // letter from the value, not part of the escape.
  EXPECT_EQ(url->target(), "/p?name=a%20b%26c&key==?%23&k%2B=x%2By");
  EXPECT_EQ(Url::parse(url->toString())->queryParams(), written);
}

TEST(Url, ResolvesRelativeReferences) {
  // The last path segment, b, and the query are replaced by a relative reference, so d becomes
  // /a/d.
  auto base = Url::parse("https://site.test/a/b?q=1");
  EXPECT_EQ(base->resolve("/c")->toString(), "https://site.test/c");
  EXPECT_EQ(base->resolve("d")->toString(), "https://site.test/a/d");
  EXPECT_EQ(base->resolve("https://sub.site.test/x")->host, "sub.site.test");
  EXPECT_FALSE(Url::parse("/a/b")->resolve("c")) << "a base needs a scheme";
}

// The examples of RFC 3986, section 5.4, and a base and reference written as browsers write them.
TEST(Url, ResolvesAsTheGenericSyntaxSays) {
  // Dot segments are worked out against /b/c/. Climbing above the root stops there, so ../../../g
  // gives /g. An empty reference keeps path and query, while ?y replaces just the query.
  auto base = Url::parse("http://a/b/c/d;p?q");
  const std::pair<const char*, const char*> cases[] = {
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/../h", "http://a/b/c/h"},
      {"http://x/y/../z", "http://x/z"},
  };
  for (const auto& [reference, resolved] : cases) {
    auto out = base->resolve(reference);
    ASSERT_TRUE(out) << reference;
    EXPECT_EQ(out->toString(), resolved) << reference;
  }
  // Resolving must not escape or reject the bar, brackets and lone percent sign that parsing
  // accepts.
  auto lenient = Url::parse("https://h/a|b/list?ids[]=1");
  EXPECT_EQ(lenient->resolve("")->toString(), "https://h/a|b/list?ids[]=1");
  EXPECT_EQ(lenient->resolve("next?p=50%")->toString(), "https://h/a|b/next?p=50%");
}

TEST(Url, RecognisesAddressLiterals) {
  EXPECT_TRUE(isIpLiteral("127.0.0.1"));
  EXPECT_TRUE(isIpLiteral("::1"));
  EXPECT_FALSE(isIpLiteral("www.kivsite.test"));
  EXPECT_FALSE(isIpLiteral("1.2.3"));
  // The brackets belong to the URL's syntax, so the host is stored without them.
  EXPECT_EQ(Url::parse("https://[::1]:8/")->host, "::1");
}

}  // namespace
}  // namespace kiv
