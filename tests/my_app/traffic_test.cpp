// One page's traffic through the shell against the same page in plain Chromium
// with the same resolver rules: the site must receive the same requests and
// the page must see the same answers, apart from the shell's intended repairs.
#include <gtest/gtest.h>

#include <boost/algorithm/string/replace.hpp>
#include <map>
#include <regex>
#include <string>

#include "base/text.hpp"
#include "support/web_shell_fixture.hpp"

namespace kiv {
namespace {

using test::runSync;

// What one run left: per step, what the page saw and what the site received.
struct Traffic {
  std::map<std::string, std::string> pageSaw;
  std::map<std::string, std::string> siteGot;
};

std::string queryValue(const std::string& target, const std::string& name) {
  auto at = target.find(name + "=");
  if (at == std::string::npos) return "";
  auto start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// Multipart boundaries are fresh for every request, in any browser.
std::string withoutBoundaries(std::string text) {
  static const std::regex boundary("----WebKitFormBoundary[0-9A-Za-z]{16}");
  return std::regex_replace(text, boundary, "----WebKitFormBoundary*");
}

class PageTraffic : public test::WebShell {
 protected:
  Traffic run(WebView& webView, const std::string& tag) {
    eval(webView, "location.href = '/layer/traffic.html'; true");
    test::runUntil(context, [&] {
      auto ready = webView.evaluate(
          "document.readyState === 'complete' && typeof runTraffic === 'function'");
      return runSync(context, std::move(ready)) == Json(true);
    });
    Traffic traffic;
    auto saw = eval(webView, "runTraffic('" + tag + "')");
    for (const auto& [step, seen] : saw.items()) traffic.pageSaw[step] = seen.get<std::string>();
    auto untagged = [&](std::string text) {
      return boost::algorithm::replace_all_copy(withoutBoundaries(text), "run=" + tag, "run=*");
    };
    for (const auto& seen : world.site().seenRequests()) {
      if (queryValue(seen.target, "run") != tag) continue;
      traffic.siteGot[queryValue(seen.target, "step")] +=
          seen.method + " " + untagged(seen.target) + "\n  type: " + untagged(seen.contentType) +
          "\n  origin: " + seen.origin + "\n  cookie: " + seen.cookie.value_or("(none)") +
          "\n  authorization: " + seen.authorization + "\n  client tag: " + seen.clientTag +
          "\n  body: " + untagged(seen.body) + "\n  user agent: " + seen.userAgent +
          "\n  languages: " + seen.acceptLanguage + "\n  client hints: " + seen.clientHints +
          "\n  fetch: " + seen.fetchMetadata + "\n";
    }
    // A socket's handshake; how it ends is the closing side's own business.
    for (const auto& note : world.site().notes()) {
      if (note.find("run=" + tag) == std::string::npos ||
          note.find(" offered ") == std::string::npos)
        continue;
      auto step = queryValue(note, "step");
      traffic.siteGot[step.substr(0, step.find(' '))] += untagged(note) + "\n";
    }
    return traffic;
  }
};

TEST_F(PageTraffic, TheSiteAndThePageSeeWhatAPlainBrowserWouldShow) {
  auto plainView = start();
  load(*plainView, site("/layer/plain.html"));
  auto plain = run(*plainView, "plain");
  runSync(context, browser->close());
  browser.reset();

  startAndWaitForTheSite();
  auto shown = run(*shell->webView(), "shell");
  EXPECT_EQ(eval(*shell->webView(), "navigator.webdriver"), false)
      << "as in a browser nobody drives";

  // What the shell changes on purpose: its API road sends a body as JSON (an
  // object body as its JSON text), and it repairs the chat API's answers.
  const std::map<std::string, std::string> intended = {
      {"api-post", "sent with the JSON content type"},
      {"api-object", "an object body sent as its JSON text"},
      {"repaired", "the chat API's answer repaired"},
      {"repaired-in-passing", "the chat API's answer repaired"},
  };
  ASSERT_FALSE(plain.pageSaw.empty());
  for (const auto& [step, seen] : plain.pageSaw) {
    if (intended.count(step)) continue;
    EXPECT_EQ(shown.pageSaw[step], seen) << "the page saw step " << step << " differently";
    EXPECT_EQ(shown.siteGot[step], plain.siteGot[step])
        << "the site got step " << step << " differently";
  }
  EXPECT_EQ(shown.pageSaw.size(), plain.pageSaw.size());
  // The sockets' comparison means something only if plain Chromium got every echo.
  for (std::string step : {"socket", "relative-socket"})
    EXPECT_NE(plain.pageSaw[step].find(" | text 102000 "), std::string::npos)
        << plain.pageSaw[step];
  EXPECT_EQ(shown.siteGot["api-post"], boost::algorithm::replace_all_copy(
                                           plain.siteGot["api-post"], "text/plain;charset=UTF-8",
                                           "application/json;charset=UTF-8"));
  EXPECT_NE(shown.siteGot["api-object"].find(R"(body: {"a":1})"), std::string::npos)
      << shown.siteGot["api-object"];
  for (std::string step : {"repaired", "repaired-in-passing"}) {
    auto answer = shown.pageSaw[step];
    ASSERT_EQ(answer.rfind("200 ", 0), 0u) << step << ": " << answer;
    EXPECT_EQ(Json::parse(answer.substr(4))["data"]["user_uid"], 7) << step << ": " << answer;
  }
}

}  // namespace
}  // namespace kiv
