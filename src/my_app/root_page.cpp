#include "my_app/root_page.hpp"

#include "base/kiv_startup_timeline.hpp"
#include "base/spawn.hpp"

namespace kiv {

MyApp::MyApp(boost::asio::any_io_executor executor, UiPort& ui, RuntimeCheck check,
             std::function<void(bool)> startServices, std::function<void()> showShell)
    : executor_(std::move(executor)),
      ui_(ui),
      check_(std::move(check)),
      startServices_(std::move(startServices)),
      showShell_(std::move(showShell)) {}

RootPageState MyApp::state() const {
  if (!_webView2CheckDone) return RootPageState::checking;
  return _webView2Version ? RootPageState::shell : RootPageState::missing;
}

void MyApp::rebuild() {
  auto current = state();
  // Once shown, the shell is never replaced by a gate page again.
  if (shellShown_) return;
  ui_.showRootPage(current, _rechecking);
  if (current == RootPageState::shell) {
    // Set before the call, so a rebuild from inside showShell_ returns early instead of showing
    // the shell twice.
    shellShown_ = true;
    if (showShell_) showShell_();
  }
}

void MyApp::initState() {
  rebuild();
  spawnDetached(executor_, _checkWebView2());
}

boost::asio::awaitable<void> MyApp::_checkWebView2() {
  auto self = shared_from_this();
  auto version = co_await check_();
  logStartupStep("runtime checked");
  _webView2Version = version;
  _webView2CheckDone = true;
  // Services go first, because rebuild may call showShell_ at once.
  if (version) _startAppServices();
  rebuild();
}

boost::asio::awaitable<bool> MyApp::_retryWebView2Check() {
  auto self = shared_from_this();
  auto version = co_await check_();
  if (!version) co_return false;
  _webView2Version = version;
  _startAppServices(true);
  rebuild();
  co_return true;
}

void MyApp::_startAppServices(bool installedMeanwhile) {
  if (_servicesStarted) return;
  _servicesStarted = true;
  startServices_(installedMeanwhile);
}

boost::asio::awaitable<void> MyApp::_recheck() {
  auto self = shared_from_this();
  // A call made while a recheck is pending ends here, so two never overlap.
  if (_rechecking) co_return;
  _rechecking = true;
  rebuild();
  co_await _retryWebView2Check();
  _rechecking = false;
  rebuild();
}

}  // namespace kiv
