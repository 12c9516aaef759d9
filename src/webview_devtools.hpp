#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>

namespace kiv {

class WebView;

// F12 opens Chromium's developer tools for the web view shown, whether the
// key reaches the page or the window around it.
class WebViewDevToolsKeyScope {
 public:
  using ControllerOf = std::function<std::shared_ptr<WebView>()>;

  WebViewDevToolsKeyScope(boost::asio::any_io_executor executor, ControllerOf controller);

  // F12 in this web view's pages opens its tools.
  void bind(WebView& webView);
  // F12 pressed outside the page.
  void openDevTools();

 private:
  boost::asio::any_io_executor executor_;
  ControllerOf controller_;
};

}  // namespace kiv
