#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/web_view_types.hpp"

namespace kiv {

// The cookie of one Set-Cookie header value received from `url`, or nothing when a
// browser would ignore the header. Max-Age counts from `now`.
std::optional<SetCookie> parseSetCookie(std::string_view header, std::string_view url,
                                        std::chrono::system_clock::time_point now);

// A cookie date (RFC 6265, section 5.1.1) in seconds since the epoch, or nothing.
std::optional<double> parseCookieDate(std::string_view text);

}  // namespace kiv
