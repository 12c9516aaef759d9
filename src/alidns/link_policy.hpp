#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "alidns/webview_live_navigation.hpp"
#include "platform/ui_port.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

class DnsService;

// The link and window policy: the shell shows one site. Links and pop-ups to
// other sites are stopped and the user is asked whether to open them in the
// system browser; pop-ups of the site load in the same web view; a load that
// wanders off the site without consent goes back to the last page of the site.
class LinkPolicy : public std::enable_shared_from_this<LinkPolicy> {
 public:
  static constexpr std::int64_t kRepeatWindowMs = 2000;
  static constexpr auto kSecondNotifyDelay = std::chrono::milliseconds(120);

  LinkPolicy(boost::asio::any_io_executor executor, std::shared_ptr<DnsService> dns, UiPort& ui,
             WebViewNavState& nav);

  bool isBoundSiteUrl(const std::string& url) const;
  bool isExternalUrl(const std::string& url) const { return !isBoundSiteUrl(url); }
  // The frames the shell serves: the site and its subdomains, and, outside fixed-site mode, the
  // player's.
  ServedFrames servedFrames() const;
  bool isVideoCompanionUrl(const std::string& url) const;
  bool isStreamPageUrl(const std::optional<std::string>& url) const;
  bool shouldOpenInBrowser(const std::string& stayUrl, const std::string& url) const;
  bool _shouldBlockNavigation(const std::string& url) const;
  static bool _isUserNavigation(const NavigationRequest& action);
  // The page of the site to stay on when `url` would leave it unasked, or nothing.
  std::optional<std::string> strayStayUrl(const std::string& url) const;

  bool handleLivePageCreateWindow(const std::optional<std::string>& url);
  NavigationDecision handleLivePageLinkNavigation(const NavigationRequest& action);
  boost::asio::awaitable<void> blockStrayNavigation(std::shared_ptr<WebView> controller,
                                                    std::optional<std::string> url);
  boost::asio::awaitable<void> promptExternalLink(
      std::string url, std::optional<std::string> stayUrl = std::nullopt);
  bool claim(const std::string& url, const std::string& stayUrl);
  boost::asio::awaitable<void> _restoreToUrl(std::shared_ptr<WebView> controller, std::string url);

  void registerExternalLinkHandlers(WebView& controller);
  boost::asio::awaitable<void> injectExternalLinkInterceptor(std::shared_ptr<WebView> controller);
  std::string buildExternalLinkInterceptorScript() const;

  // The prompt gate, shared by every prompt of the process.
  std::optional<std::string> lastPromptUrl;
  std::int64_t lastPromptAtMs = 0;
  std::optional<std::string> pendingStayUrl;
  bool dialogOpen = false;

 private:
  void clearGate();
  boost::asio::awaitable<bool> ask(std::string url);

  boost::asio::any_io_executor executor_;
  std::shared_ptr<DnsService> dnsHolder_;
  DnsService& dns_;
  UiPort& ui_;
  WebViewNavState& nav_;
};

}  // namespace kiv
