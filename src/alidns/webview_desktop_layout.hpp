#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui_port.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

inline constexpr int kMinimumLayoutWidth = 1280;

// The page script that keeps the site's layout at least 1280 CSS pixels wide.
std::string buildDesktopLayoutPatchScript();

// How the page is laid out in the area: at 1280 CSS pixels, scaled to fit, in
// an area narrower than that; none (the area's own width) in a wider one.
std::optional<EmulatedViewport> desktopViewportFor(const ContentArea& area);
// Lays the page out for the area; every failure is ignored.
boost::asio::awaitable<void> fitDesktopLayout(std::shared_ptr<WebView> controller,
                                              ContentArea area);

// Asks the page to apply the layout again; every failure is ignored.
boost::asio::awaitable<void> refreshDesktopWebLayout(std::shared_ptr<WebView> controller);

}  // namespace kiv
