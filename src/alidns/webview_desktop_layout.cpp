#include "alidns/webview_desktop_layout.hpp"

#include "base/text.hpp"
#include "page_scripts.hpp"

namespace kiv {

std::string buildDesktopLayoutPatchScript() {
  return fillPlaceholders(embedded::kDesktopLayout,
                          {{"MIN_WIDTH_VALUE", std::to_string(kMinimumLayoutWidth)}});
}

std::optional<EmulatedViewport> desktopViewportFor(const ContentArea& area) {
  if (area.width <= 0 || area.height <= 0 || area.width >= kMinimumLayoutWidth) return std::nullopt;
  double scale = static_cast<double>(area.width) / kMinimumLayoutWidth;
  return EmulatedViewport{kMinimumLayoutWidth, static_cast<int>(area.height / scale + 0.5), scale,
                          area.screenWidth, area.screenHeight};
}

boost::asio::awaitable<void> fitDesktopLayout(std::shared_ptr<WebView> controller,
                                              ContentArea area) {
  if (controller) co_await controller->emulateViewport(desktopViewportFor(area));
}

boost::asio::awaitable<void> refreshDesktopWebLayout(std::shared_ptr<WebView> controller) {
  if (!controller) co_return;
  std::string bump =
      "try{if(window.__kivBumpDesktopLayout)window.__kivBumpDesktopLayout();"
      "else window.dispatchEvent(new Event('resize'));}catch(e){}";
  co_await controller->evaluate(bump);
}

}  // namespace kiv
