#include "webview2_runtime.hpp"

#include <unistd.h>

#include <regex>

#include "base/kiv_log.hpp"
#include "platform/child_process.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {

boost::asio::awaitable<std::optional<std::string>> checkWebView2RuntimeVersion(
    boost::asio::any_io_executor executor, std::string browserPath, Clock::duration limit) {
  if (::access(browserPath.c_str(), F_OK) != 0) {
    kivLogKey("[kiv] Chromium runtime not found");
    co_return std::nullopt;
  }
  if (::access(browserPath.c_str(), X_OK) != 0) {
    kivLogKey("[kiv] Chromium check failed: " + browserPath + " is not executable");
    co_return std::nullopt;
  }
  std::vector<std::string> arguments{"--version"};
  auto run = co_await runCommand(executor, browserPath, arguments, limit);
  // A runtime that does not answer within the limit counts as not there.
  if (run.timedOut) {
    kivLogKey("[kiv] Chromium runtime not found");
    co_return std::nullopt;
  }
  if (!run.output) {
    kivLogKey("[kiv] Chromium check failed: " + run.failure);
    co_return std::nullopt;
  }
  auto version = browserVersionIn(*run.output);
  if (!version) kivLogKey("[kiv] Chromium check failed: no version in its answer");
  co_return version;
}

boost::asio::awaitable<std::optional<std::string>> checkRuntimeOf(
    WebViewEnvironmentHost& environment, boost::asio::any_io_executor executor,
    std::string browserPath) {
  auto deadline = Clock::now() + kRuntimeCheckLimit;
  if (auto version = co_await environment.startedBrowserVersion(kEarlyStartPatience))
    co_return version;
  co_return co_await checkWebView2RuntimeVersion(std::move(executor), std::move(browserPath),
                                                 deadline - Clock::now());
}

std::optional<std::string> browserVersionIn(const std::string& text) {
  // Four dotted numbers are required: "Chrome/156.0.8078.149" gives "156.0.8078.149", while
  // "156.0.8078" gives nothing. The expression is static, so it is compiled once.
  static const std::regex version(R"((\d+\.\d+\.\d+\.\d+))");
  std::smatch match;
  if (!std::regex_search(text, match, version)) return std::nullopt;
  return match[1].str();
}

}  // namespace kiv
