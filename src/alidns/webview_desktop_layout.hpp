#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

namespace kiv {

class ChromiumWebView;

inline constexpr int kMinimumLayoutWidth = 1280;

// The page script that keeps the site's layout at least 1280 CSS pixels wide.
std::string buildDesktopLayoutPatchScript();

// Asks the page to apply the layout again; every failure is ignored.
boost::asio::awaitable<void> refreshDesktopWebLayout(std::shared_ptr<ChromiumWebView> controller);

}  // namespace kiv
