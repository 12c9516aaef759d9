/*
 * Fills the minimum width into the embedded layout script, and refreshes a loaded page by calling
 * its layout hook or, where the page has none, by firing a resize event.
 */
#include "alidns/webview_desktop_layout.hpp"

#include "base/text.hpp"
#include "page_scripts.hpp"
#include "platform/cdp/chromium_web_view.hpp"

namespace kiv {

std::string buildDesktopLayoutPatchScript() {
  return fillPlaceholders(embedded::kDesktopLayout, {{"MIN_WIDTH_VALUE", std::to_string(kMinimumLayoutWidth)}});
}

boost::asio::awaitable<void> refreshDesktopWebLayout(std::shared_ptr<ChromiumWebView> controller) {
  if (!controller) co_return;
  std::string bump =
      "try{if(window.__kivBumpDesktopLayout)window.__kivBumpDesktopLayout();"
      "else window.dispatchEvent(new Event('resize'));}catch(e){}";
  co_await controller->evaluate(bump);
}

}  // namespace kiv
