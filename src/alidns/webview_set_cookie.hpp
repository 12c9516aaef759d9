#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace kiv {

// One cookie as a Set-Cookie header gives it, read the way browsers read it
// (RFC 6265, section 5.2), ready for the web view's cookie store.
struct SetCookie {
  std::string name;
  std::string value;
  std::string domain;  // the Domain attribute without its leading dot; empty: this host only
  std::string path;    // the Path attribute, else the default path of the answer's URL
  std::optional<double> expires;  // seconds since the epoch; none: the cookie ends with the session
  bool secure = false;
  bool httpOnly = false;
  std::string sameSite;  // "Strict", "Lax", "None"; empty when not given
  std::string priority;  // "Low", "Medium", "High"; empty when not given
};

// The cookie of one Set-Cookie header value received from `url`, or nothing when a
// browser would ignore the header. Max-Age counts from `now`.
std::optional<SetCookie> parseSetCookie(std::string_view header, std::string_view url,
                                        std::chrono::system_clock::time_point now);

// A cookie date (RFC 6265, section 5.1.1) in seconds since the epoch, or nothing.
std::optional<double> parseCookieDate(std::string_view text);

}  // namespace kiv
