#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "alidns/kiv_ws_proxy.hpp"
#include "alidns/webview_bound_ajax_loader.hpp"
#include "alidns/webview_bound_host_loader.hpp"
#include "alidns/webview_resource_loader.hpp"
#include "base/clock.hpp"
#include "base/event_budget.hpp"
#include "platform/ui_port.hpp"
#include "platform/web_view_port.hpp"
#include "webview_devtools.hpp"

namespace kiv {

class DnsService;
class LinkPolicy;
class WebViewEnvironmentHost;

// Where the page of the web view shown stands: loading until one commits, then
// shown; failed while the error page stands for it, rendererGone when that
// failure is a renderer that kept crashing, which a retry reloads.
enum class PageLife { loading, shown, failed, rendererGone };

// The working screen: the toolbar over the site's web view, the bootstrap
// panel while the access endpoint is not ready, or a progress indicator while
// the browser environment is prepared. Two web views can stand here: the DoH
// web view, whose requests and pages are taken through the bound endpoint, and
// the plain fixed-site web view once the fallback is in force.
class WebShellPage : public std::enable_shared_from_this<WebShellPage> {
 public:
  static constexpr auto kHostLookupRetryGap = std::chrono::seconds(15);
  static constexpr auto kFallbackSwitchPause = std::chrono::milliseconds(250);
  // Progress shown longer than this says what it waits for.
  static constexpr auto kWaitingNoteDelay = std::chrono::seconds(2);
  // A renderer that keeps crashing is not reloaded for ever: the error page takes over.
  static constexpr std::size_t kCrashReloadLimit = 3;
  static constexpr auto kCrashReloadWindow = std::chrono::seconds(60);
  static constexpr std::chrono::seconds kPrivateImNudges[] = {std::chrono::seconds(3),
                                                              std::chrono::seconds(8)};

  // Holds the DNS service shared: coroutines of the page may outlive its owner's scope.
  WebShellPage(boost::asio::any_io_executor executor, UiPort& ui, std::shared_ptr<DnsService> dns,
               WebViewEnvironmentHost& environment);
  ~WebShellPage();

  // Installs the page's listeners and shows its first content.
  void start();
  // Lets go of the web view and every callback; work still in flight then ends quietly.
  void dispose();
  // The area the web view has now: the page is laid out for it, and each new web view too.
  void fitContentArea(ContentArea area);

  boost::asio::awaitable<void> _initDesktopWebShell();
  // Shows the content for the present state, building the web view it needs.
  void _buildWebContent();
  void _onBootstrapChanged();
  void _onAccessEndpointChanged();
  boost::asio::awaitable<void> _resetForFallbackSwitch();
  void _markLoadedEndpoint();
  void _onShellMainFrameLoaded(const std::string& url);

  // The toolbar's actions: the web view's own history first, the shell's history after it.
  boost::asio::awaitable<void> _updateNavigationState();
  boost::asio::awaitable<void> _goBack();
  boost::asio::awaitable<void> _goForward();
  void _reload();
  // The error page's retry: the page that failed, loaded again.
  void _retryLoad();
  boost::asio::awaitable<void> _navigateBoundSiteUrl(std::string url);

  const std::shared_ptr<WebView>& webView() const { return _webViewController; }
  WebViewDevToolsKeyScope& devTools() { return devTools_; }
  const KivWsProxy& kivWsProxy() const { return *kivWsProxy_; }
  bool webShellReady() const { return _webShellReady; }
  bool fallbackSwitched() const { return _fallbackSwitched; }
  const std::optional<std::string>& loadedEndpointKey() const { return _loadedEndpointKey; }

 private:
  bool statusAndEndpointReady() const;
  std::string webViewKey() const;
  void watchBrowser();
  void onBrowserLost();
  void onAddressMoved(const std::string& ip);
  boost::asio::awaitable<void> buildWebView(std::string key);
  void failInit(const std::string& error);
  void prepareAgain();
  void onCreated(std::shared_ptr<WebView> webView, std::string key);
  void wireCommonEvents(WebView& webView);
  void onRendererCrash(std::shared_ptr<WebView> webView);
  void showLoadFailure(const LoadError& error);
  // The one place the page's life changes; each change is logged.
  void enterPageLife(PageLife next);
  bool pageFailed() const;
  // What stands in the content area for the web view: its page once it has
  // one, the error page after a failure, progress until then.
  void showWebViewContent();
  void armWaitingNote();
  std::string waitingNote() const;
  void onPageShown();
  std::optional<std::string> placeToResume() const;
  bool isPlaceOfTheSiteShown(const std::string& url) const;
  boost::asio::awaitable<void> stepThroughHistory(bool back);

  // The DoH web view: settings, scripts, events and handlers.
  boost::asio::awaitable<void> _buildDohWebView(std::shared_ptr<WebView> webView);
  boost::asio::awaitable<void> applyDohSettings(std::shared_ptr<WebView> webView);
  boost::asio::awaitable<void> addDohUserScripts(std::shared_ptr<WebView> webView);
  void wireDohEvents(WebView& webView);
  void registerDohHandlers(WebView& webView);
  boost::asio::awaitable<Json> boundFetchForPage(Json args, BridgeCall caller);
  boost::asio::awaitable<Json> matchForPage(Json args, BridgeCall caller);
  boost::asio::awaitable<Json> pushOnPlayerReady(Json args, BridgeCall caller);
  boost::asio::awaitable<void> onDohLoadStop(std::string url);
  LoadError explainedByProxy(LoadError error);
  bool takeFixedSiteAtOnce(const LoadError& error);
  void onDohLoadError(const LoadError& reported);
  void onVisitedHistoryUpdate(std::shared_ptr<WebView> webView, const std::string& url);
  void nudgePrivateIm(std::shared_ptr<WebView> webView);

  // The fixed-site web view (fixed_site_web_view.cpp).
  boost::asio::awaitable<void> _buildNativeFixedSiteWebView(std::shared_ptr<WebView> webView);
  void wireFixedSiteEvents(WebView& webView);

  boost::asio::any_io_executor executor_;
  UiPort& ui_;
  std::shared_ptr<DnsService> dnsHolder_;
  DnsService& dns_;
  WebViewEnvironmentHost& environment_;
  std::shared_ptr<LinkPolicy> links_;
  int statusListener_ = 0;
  bool disposed_ = false;

  std::shared_ptr<WebView> _webViewController;
  std::string shownKey_;            // the identity of the web view shown
  std::string buildingKey_;         // the identity of the web view being built, if any
  bool environmentServed_ = false;  // the present Chromium has given its page to a build
  std::shared_ptr<KivWsProxy> kivWsProxy_;
  WebViewBoundHostLoader _boundHostLoader;
  std::optional<ContentArea> contentArea_;
  WebViewBoundAjaxLoader _ajaxLoader;
  WebViewDohResourceLoader _dohResourceLoader;
  bool _backNavigationPending = false;
  std::optional<std::string> _loadedEndpointKey;
  std::optional<Clock::time_point> _lastHostLookupRetry;
  PageLife pageLife_ = PageLife::loading;
  std::string failedUrl_;  // the page the error page stands for, while it does
  LoadFailureView failure_;
  ShellContent areaShown_ = ShellContent::progress;  // what stands for the web view now
  std::uint64_t waitGeneration_ = 0;  // which showing of the area a waiting note belongs to
  bool noteShown_ = false;
  std::optional<std::string> resumeUrl_;  // the page to load again in the next web view
  EventBudget crashReloads_{kCrashReloadLimit, kCrashReloadWindow};
  bool _webShellReady = false;
  bool _fallbackSwitched = false;
  WebViewDevToolsKeyScope devTools_;
};

}  // namespace kiv
