#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace kiv {

inline constexpr auto kRuntimeCheckLimit = std::chrono::seconds(8);

// The version of the installed Chromium the web view runs on, or nothing when
// there is none usable (missing, failing, or silent for eight seconds).
boost::asio::awaitable<std::optional<std::string>> checkWebView2RuntimeVersion(
    boost::asio::any_io_executor executor, std::string browserPath);

}  // namespace kiv
