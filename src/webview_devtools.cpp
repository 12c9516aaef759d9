#include "webview_devtools.hpp"

#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {
namespace {

boost::asio::awaitable<void> openFor(std::shared_ptr<WebView> webView) {
  std::string failure;
  try {
    co_await webView->openDevTools();
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv] developer tools unavailable: " + failure);
}

}  // namespace

WebViewDevToolsKeyScope::WebViewDevToolsKeyScope(boost::asio::any_io_executor executor,
                                                 ControllerOf controller)
    : executor_(std::move(executor)), controller_(std::move(controller)) {}

// The key opens the tools of the page it was pressed in; nothing here has to outlive the shell.
void WebViewDevToolsKeyScope::bind(WebView& webView) {
  std::weak_ptr<WebView> weak = webView.weak_from_this();
  webView.onDevToolsKey = [executor = executor_, weak] {
    if (auto view = weak.lock()) spawnDetached(executor, openFor(view));
  };
}

void WebViewDevToolsKeyScope::openDevTools() {
  if (auto webView = controller_()) spawnDetached(executor_, openFor(webView));
}

}  // namespace kiv
