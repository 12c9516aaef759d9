#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/shared_result.hpp"

namespace kiv {

class DnsService;
class WebViewEnvironment;
class KivConnectProxy;

struct EnvironmentOptions {
  std::string browserPath = "/usr/lib/chromium/chromium";
  std::optional<std::filesystem::path> dataRoot;  // the per-user data folder
  bool headless = false;
  std::map<std::string, std::string> processEnvironment;  // for Chromium, such as HOME
  std::function<void(pid_t)> onBrowserSpawned;            // the window can be caught early
};

// The one browser environment of the process: a Chromium with the program's
// profile folder whose own connections go through the loopback connect proxy,
// so that they reach the site's hosts at their bound addresses and every other
// host at its DoH answer. Where the proxy cannot listen, resolver rules map the
// site's hosts instead.
class WebViewEnvironmentHost {
 public:
  WebViewEnvironmentHost(boost::asio::any_io_executor executor, DnsService& dns,
                         EnvironmentOptions options);
  ~WebViewEnvironmentHost();

  // Starts the environment when there is none, or joins the start under way;
  // a failure reaches the caller.
  boost::asio::awaitable<void> ensureWindowsWebViewEnvironment();
  // Starts Chromium at once when the site is already known (from the stored
  // endpoint), so that it comes up alongside the window and the rest of the
  // start; the shell's ensure joins it.
  void startEarly();
  // The version ("156.0.8078.149") of the Chromium started or starting here,
  // once it answers; nothing when none was started, the start failed (then
  // the shell's ensure starts afresh) or it has not answered within `patience`.
  boost::asio::awaitable<std::optional<std::string>> startedBrowserVersion(
      std::chrono::milliseconds patience);
  // Closes Chromium, one still starting included.
  boost::asio::awaitable<void> close();
  std::optional<std::filesystem::path> _windowsWebViewUserDataFolder() const;
  std::string _buildWindowsBrowserArguments() const;
  // Drops the environment so that the next ensure starts a new one; waits until
  // the old Chromium has let go of the profile.
  boost::asio::awaitable<void> resetEnvironment();

  std::shared_ptr<WebViewEnvironment> webViewEnvironment;
  std::optional<std::string> webViewEnvironmentArguments;
  KivConnectProxy& connectProxy() { return *connectProxy_; }

 private:
  std::vector<std::string> argumentList() const;
  void ensureConnectProxy();
  void beginLaunch();
  boost::asio::awaitable<void> launch(std::string arguments);

  boost::asio::any_io_executor executor_;
  DnsService& dns_;
  EnvironmentOptions options_;
  std::shared_ptr<SharedResult<bool>> launching_;  // a start under way, or its outcome
  std::shared_ptr<KivConnectProxy> connectProxy_;
};

}  // namespace kiv
