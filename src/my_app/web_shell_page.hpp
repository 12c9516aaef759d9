#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "base/clock.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "platform/ui_port.hpp"

namespace kiv {

class DnsService;
class LinkPolicy;
class WebViewEnvironmentHost;

// The working screen: the toolbar over the site's web view, or the bootstrap
// panel while the access endpoint is not ready. It builds the web view once
// the endpoint is ready, reloads it for a new address, rebuilds it in a fresh
// environment for a new host or the fixed site, and recovers when Chromium ends.
class WebShellPage : public std::enable_shared_from_this<WebShellPage> {
 public:
  static constexpr auto kHostLookupRetryGap = std::chrono::seconds(15);

  // Holds the DNS service shared: coroutines of the page may outlive its owner's scope.
  WebShellPage(boost::asio::any_io_executor executor, UiPort& ui, std::shared_ptr<DnsService> dns,
               WebViewEnvironmentHost& environment);
  ~WebShellPage();

  void start();
  // Lets go of the web view and every callback; work still in flight then ends quietly.
  void dispose();
  // The toolbar's actions: the web view's own history first, the shell's history after it.
  boost::asio::awaitable<void> _goBack();
  boost::asio::awaitable<void> _goForward();
  void _reload();
  void onBrowserLost();
  const std::shared_ptr<ChromiumWebView>& webView() const { return webView_; }

 private:
  bool endpointReady() const;
  void updateContent();
  void onEndpointChanged();
  boost::asio::awaitable<void> buildWebView(bool freshEnvironment);
  void wire(ChromiumWebView& webView);
  boost::asio::awaitable<void> applyLinkPolicy(std::shared_ptr<ChromiumWebView> webView);
  void registerHandlers(ChromiumWebView& webView);
  boost::asio::awaitable<void> afterLoadStop(std::shared_ptr<ChromiumWebView> webView, std::string url);
  boost::asio::awaitable<void> _updateNavigationState();
  boost::asio::awaitable<void> _navigateBoundSiteUrl(std::string url);
  boost::asio::awaitable<void> stepThroughHistory(bool back);
  void onPageShown(const std::string& url);
  void onMainFrameError(const LoadError& error);

  boost::asio::any_io_executor executor_;
  UiPort& ui_;
  std::shared_ptr<DnsService> dnsHolder_;
  DnsService& dns_;
  WebViewEnvironmentHost& environment_;
  std::shared_ptr<LinkPolicy> links_;
  std::shared_ptr<ChromiumWebView> webView_;
  int statusListener_ = 0;
  bool building_ = false;
  bool disposed_ = false;
  bool _backNavigationPending = false;
  std::optional<Clock::time_point> _lastHostLookupRetry;
  bool switchedToFixedSite_ = false;
  std::string loadedHost_;
  std::string loadedIp_;
};

}  // namespace kiv
