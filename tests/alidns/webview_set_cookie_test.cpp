/*
 * Reads Set-Cookie headers as if they arrived from one login URL at a fixed moment, and cookie
 * dates on their own, comparing both with tables of expected results. A parsed cookie is flattened
 * to one line of text by a helper, so a case checks the value, the defaults and the absent
 * attributes in a single string comparison.
 */
#include "alidns/webview_set_cookie.hpp"

#include <gtest/gtest.h>

#include "base/clock.hpp"

namespace kiv {
namespace {

// One line per cookie, so that a table of cases reads at a glance.
std::string described(const std::optional<SetCookie>& cookie) {
  if (!cookie) return "ignored";
  std::string text = cookie->name + "=" + cookie->value + " path=" + cookie->path;
  // Optional attributes are printed just when set, so an expected text without one also asserts
  // that the parser left it unset.
  if (!cookie->domain.empty()) text += " domain=" + cookie->domain;
  if (cookie->expires)
    text += " expires=" + std::to_string(static_cast<long long>(*cookie->expires));
  if (cookie->secure) text += " secure";
  if (cookie->httpOnly) text += " httponly";
  if (!cookie->sameSite.empty()) text += " samesite=" + cookie->sameSite;
  if (!cookie->priority.empty()) text += " priority=" + cookie->priority;
  return text;
}

TEST(SetCookie, IsReadAsBrowsersReadIt) {
  // This is second 1700000000, so Max-Age=3600 gives 1700003600, and it wins over the Expires of
  // 2015 beside it.
  const auto now = fromEpochMs(1'700'000'000'000);
  // The default path is this URL's path up to its last slash, without the query: /prod-api/user. A
  // Path that does not start with a slash falls back to it too.
  const std::string url = "https://www.kivsite.test/prod-api/user/login?x=1";
  const std::pair<const char*, const char*> cases[] = {
      {"sid=abc; Path=/; HttpOnly; Secure; SameSite=Lax",
       "sid=abc path=/ secure httponly samesite=Lax"},
      {"theme=dark", "theme=dark path=/prod-api/user"},
      {" a = 1 ;secure", "a=1 path=/prod-api/user secure"},
      {"a=1; Path=relative", "a=1 path=/prod-api/user"},
      {"a=1; Domain=.KivSite.test; samesite=none; priority=HIGH",
       "a=1 path=/prod-api/user domain=kivsite.test samesite=None priority=High"},
      {"a=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT", "a=1 path=/prod-api/user expires=1445412480"},
      {"a=1; Max-Age=3600; Expires=Wed, 21 Oct 2015 07:28:00 GMT",
       "a=1 path=/prod-api/user expires=1700003600"},
      {"a=1; Max-Age=0", "a=1 path=/prod-api/user expires=1"},
      {"a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "a=1 path=/prod-api/user expires=1"},
      {"a=1; Expires=soon; Max-Age=1x; SameSite=sometimes", "a=1 path=/prod-api/user"},
      {"token=a=b", "token=a=b path=/prod-api/user"},
      {"bare", "=bare path=/prod-api/user"},
      {"=; Path=/", "ignored"},
      {"", "ignored"},
  };
  for (const auto& [header, cookie] : cases)
    EXPECT_EQ(described(parseSetCookie(header, url, now)), cookie) << header;
}

TEST(SetCookie, DatesFollowTheCookieDateRules) {
  // A two-digit 94 means 1994. A day missing from the month, hour 24, a missing time and the year
  // 1600 each give no date.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 01 Jan 2069 00:00:00 GMT", 3124224000},
      {"Wed, 30 Feb 2022 00:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 1970 24:00:00 GMT", std::nullopt},
      {"06 Nov 1994", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(parseCookieDate(text), seconds) << text;
}

}  // namespace
}  // namespace kiv
