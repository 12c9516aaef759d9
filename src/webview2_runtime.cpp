#include "webview2_runtime.hpp"

#include <unistd.h>

#include <regex>

#include "alidns/kiv_log.hpp"
#include "platform/child_process.hpp"

namespace kiv {

boost::asio::awaitable<std::optional<std::string>> checkWebView2RuntimeVersion(boost::asio::any_io_executor executor,
                                                                               std::string browserPath) {
  if (::access(browserPath.c_str(), F_OK) != 0) {
    kivLogKey("[kiv] Chromium runtime not found");
    co_return std::nullopt;
  }
  if (::access(browserPath.c_str(), X_OK) != 0) {
    kivLogKey("[kiv] Chromium check failed: " + browserPath + " is not executable");
    co_return std::nullopt;
  }
  std::vector<std::string> arguments{"--version"};
  auto run = co_await runCommand(executor, browserPath, arguments, kRuntimeCheckLimit);
  if (!run.output) {
    kivLogKey("[kiv] Chromium check failed: " + run.failure);
    co_return std::nullopt;
  }
  // "Chromium 156.0.8078.149 built on Debian ..." gives the dotted version.
  static const std::regex version(R"((\d+\.\d+\.\d+\.\d+))");
  std::smatch match;
  if (!std::regex_search(*run.output, match, version)) {
    kivLogKey("[kiv] Chromium check failed: no version in its answer");
    co_return std::nullopt;
  }
  co_return match[1].str();
}

}  // namespace kiv
