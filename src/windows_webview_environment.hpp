#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kiv {

class ChromiumBrowser;
class DnsService;

struct EnvironmentOptions {
  std::string browserPath = "/usr/lib/chromium/chromium";
  std::optional<std::filesystem::path> dataRoot;  // the per-user data folder
  bool headless = false;
  std::map<std::string, std::string> processEnvironment;  // for Chromium, such as HOME
  std::function<void(pid_t)> onBrowserSpawned;            // the window can be caught early
};

// The one browser environment of the process: a Chromium with the program's
// profile folder whose resolver maps the site's hosts to their bound addresses.
class WebViewEnvironmentHost {
 public:
  WebViewEnvironmentHost(boost::asio::any_io_executor executor, DnsService& dns, EnvironmentOptions options);
  ~WebViewEnvironmentHost();

  // Starts the environment when there is none; a failure reaches the caller.
  boost::asio::awaitable<void> ensureWindowsWebViewEnvironment();
  std::optional<std::filesystem::path> _windowsWebViewUserDataFolder() const;
  std::string _buildWindowsBrowserArguments() const;
  // Drops the environment so that the next ensure starts a new one; waits until
  // the old Chromium has let go of the profile.
  boost::asio::awaitable<void> resetEnvironment();

  std::shared_ptr<ChromiumBrowser> webViewEnvironment;
  std::optional<std::string> webViewEnvironmentArguments;

 private:
  std::vector<std::string> argumentList() const;

  boost::asio::any_io_executor executor_;
  DnsService& dns_;
  EnvironmentOptions options_;
};

}  // namespace kiv
