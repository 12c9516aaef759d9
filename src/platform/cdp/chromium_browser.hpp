#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/shared_result.hpp"
#include "platform/cdp/cdp_connection.hpp"
#include "platform/child_process.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

class ChromiumWebView;

// One Chromium process driven over its DevTools pipe: one "environment" with
// its profile folder and command line. It hands out web views (page targets)
// and closes every page it did not ask for, pop-ups included.
class ChromiumBrowser : public std::enable_shared_from_this<ChromiumBrowser>,
                        public WebViewEnvironment {
 public:
  static constexpr auto kCloseGrace = std::chrono::seconds(5);

  // Throws std::runtime_error when Chromium cannot be started or does not answer.
  static boost::asio::awaitable<std::shared_ptr<ChromiumBrowser>> launch(
      boost::asio::any_io_executor executor, BrowserOptions options);
  ~ChromiumBrowser() override;

  using Configure = std::function<boost::asio::awaitable<void>(std::shared_ptr<ChromiumWebView>)>;
  // The first call takes the page Chromium opened at start; later calls open new
  // ones. `configure` gives the web view its scripts, interceptors and policies
  // before its set-up goes out, so that they go with it; the web view then comes
  // back at once, its first load goes out once interception is on, and that
  // document commits only once the whole set-up is in. Without it the set-up is
  // awaited here.
  boost::asio::awaitable<std::shared_ptr<ChromiumWebView>> createWebView(Configure configure = {});
  boost::asio::awaitable<std::shared_ptr<WebView>> openWebView(
      WebViewEnvironment::Configure configure) override;
  boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      const std::string& url) override;
  boost::asio::awaitable<void> storeCookies(const std::string& url,
                                            std::vector<SetCookie> cookies) override;
  // Asks Chromium to close, waits a while, then kills it.
  boost::asio::awaitable<void> close() override;

  bool running() const { return process_ && process_->running() && connection_->isOpen(); }
  pid_t pid() const { return process_->pid(); }
  // What Chromium calls itself on the pipe, such as "Chrome/156.0.8078.149".
  const std::string& product() const override { return product_; }
  CdpConnection& connection() { return *connection_; }
  // Told once when Chromium ends, whatever the reason, with its wait status.
  void onExit(std::function<void(int status)> handler) override {
    exitHandler_ = std::move(handler);
  }

 private:
  ChromiumBrowser(boost::asio::any_io_executor executor, BrowserOptions options);
  void spawnWithPipe();
  void holdStartPage();
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<void> watchExit();
  void onAttached(const Json& params, const std::string& sessionId);
  // Waits for the page's attachment ("" for the page Chromium opened at start);
  // gives its target id and session id, joined by a line feed.
  boost::asio::awaitable<std::string> claimPage(std::string key);

  boost::asio::any_io_executor executor_;
  BrowserOptions options_;
  std::unique_ptr<ChildProcess> process_;
  std::shared_ptr<CdpConnection> connection_;
  std::function<void(int)> exitHandler_;
  std::shared_ptr<SharedResult<int>> exited_;
  // Pages attached or awaited, by target id ("" for the start page).
  std::map<std::string, std::shared_ptr<SharedResult<std::string>>> pageWaiters_;
  int creating_ = 0;
  // Target.openDevTools calls under way: the tools' window they open is expected.
  std::shared_ptr<int> devToolsOpening_ = std::make_shared<int>(0);
  bool initialClaimed_ = false;
  std::string initialTarget_;
  std::string product_;
  std::vector<std::weak_ptr<ChromiumWebView>> webViews_;
  // The start page of a known first site, and the port it waits on (see holdStartPage).
  std::optional<boost::asio::ip::tcp::acceptor> startHold_;
  std::string startHost_;
  std::string startUrl_;
};

}  // namespace kiv
