#include "alidns/webview_desktop_layout.hpp"

#include "page_scripts.hpp"
#include "platform/cdp/chromium_web_view.hpp"

namespace kiv {

std::string buildDesktopLayoutPatchScript() {
  std::string script(embedded::kDesktopLayout);
  const std::string placeholder = "MIN_WIDTH_VALUE";
  script.replace(script.find(placeholder), placeholder.size(), std::to_string(kMinimumLayoutWidth));
  return script;
}

boost::asio::awaitable<void> refreshDesktopWebLayout(std::shared_ptr<ChromiumWebView> controller) {
  if (!controller) co_return;
  std::string bump =
      "try{if(window.__kivBumpDesktopLayout)window.__kivBumpDesktopLayout();"
      "else window.dispatchEvent(new Event('resize'));}catch(e){}";
  co_await controller->evaluate(bump);
}

}  // namespace kiv
