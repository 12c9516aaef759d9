#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui_port.hpp"

namespace kiv {

// The root page: checks for the browser runtime, shows the checking or the
// missing page, and hands over to the web shell once a runtime is known.
class MyApp : public std::enable_shared_from_this<MyApp> {
 public:
  using RuntimeCheck = std::function<boost::asio::awaitable<std::optional<std::string>>()>;

  // `startServices` is told whether the runtime was installed after the first check.
  MyApp(boost::asio::any_io_executor executor, UiPort& ui, RuntimeCheck check,
        std::function<void(bool installedMeanwhile)> startServices,
        std::function<void()> showShell);

  // The first check, started when the page is first built.
  void initState();
  boost::asio::awaitable<void> _checkWebView2();
  boost::asio::awaitable<bool> _retryWebView2Check();
  void _startAppServices(bool installedMeanwhile = false);
  // The missing page's re-check button.
  boost::asio::awaitable<void> _recheck();

  RootPageState state() const;
  const std::optional<std::string>& version() const { return _webView2Version; }

 private:
  void rebuild();

  boost::asio::any_io_executor executor_;
  UiPort& ui_;
  RuntimeCheck check_;
  std::function<void(bool)> startServices_;
  std::function<void()> showShell_;
  std::optional<std::string> _webView2Version;
  bool _webView2CheckDone = false;
  bool _servicesStarted = false;
  bool _rechecking = false;
  bool shellShown_ = false;
};

}  // namespace kiv
