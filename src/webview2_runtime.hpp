#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "base/clock.hpp"

namespace kiv {

inline constexpr auto kRuntimeCheckLimit = std::chrono::seconds(8);

class WebViewEnvironmentHost;

// The version of the installed Chromium the web view runs on, or nothing when
// there is none usable (missing, failing, or silent for eight seconds).
boost::asio::awaitable<std::optional<std::string>> checkWebView2RuntimeVersion(
    boost::asio::any_io_executor executor, std::string browserPath,
    Clock::duration limit = kRuntimeCheckLimit);

// A Chromium started early normally answers within this; past it, its version is asked for.
inline constexpr auto kEarlyStartPatience = std::chrono::milliseconds(2000);

// The same, taken from a Chromium started early when there is one: it tells
// its version on its pipe, so it is not started a second time to ask. Either
// way the answer comes within the check's 8 seconds.
boost::asio::awaitable<std::optional<std::string>> checkRuntimeOf(
    WebViewEnvironmentHost& environment, boost::asio::any_io_executor executor,
    std::string browserPath);

// The dotted version in a text such as "Chromium 156.0.8078.149 built on
// Debian" or "Chrome/156.0.8078.149".
std::optional<std::string> browserVersionIn(const std::string& text);

}  // namespace kiv
