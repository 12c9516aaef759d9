#include "my_app/web_shell_page.hpp"

#include "alidns/dns_service.hpp"
#include "alidns/kiv_log.hpp"
#include "alidns/link_policy.hpp"
#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "alidns/webview_image_debug.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {

WebShellPage::WebShellPage(boost::asio::any_io_executor executor, UiPort& ui, std::shared_ptr<DnsService> dns,
                           WebViewEnvironmentHost& environment)
    : executor_(std::move(executor)),
      ui_(ui),
      dnsHolder_(dns),
      dns_(*dns),
      environment_(environment),
      links_(std::make_shared<LinkPolicy>(executor_, dns, ui, WebViewNavState::instance())) {}

WebShellPage::~WebShellPage() { dispose(); }

void WebShellPage::dispose() {
  if (disposed_) return;
  disposed_ = true;
  WebViewNavState::instance().historyChangedCallback = nullptr;
  dns_.dnsBootstrap.unlisten(statusListener_);
  if (dns_.kivAccess.isSet()) dns_.kivAccess.get()->onChanged = nullptr;
  webView_.reset();
}

void WebShellPage::start() {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  statusListener_ = dns_.dnsBootstrap.listen([weak](DnsBootstrapStatus) {
    if (auto self = weak.lock()) self->updateContent();
  });
  dns_.kivAccess.get()->onChanged = [weak] {
    if (auto self = weak.lock()) self->onEndpointChanged();
  };
  WebViewNavState::instance().historyChangedCallback = [weak] {
    if (auto self = weak.lock()) spawnDetached(self->executor_, self->_updateNavigationState());
  };
  updateContent();
}

bool WebShellPage::endpointReady() const {
  return dns_.dnsBootstrap.value() == DnsBootstrapStatus::ready && dns_.kivAccess.get()->isReady();
}

void WebShellPage::updateContent() {
  if (webView_ || disposed_) return;
  PanelState panel{dns_.dnsBootstrap.value() == DnsBootstrapStatus::loading, dns_.fixedSiteMode};
  if (!endpointReady()) {
    ui_.showShellContent(ShellContent::panel, panel);
    return;
  }
  if (building_) return;
  ui_.showShellContent(ShellContent::progress, panel);
  spawnDetached(executor_, buildWebView(false));
}

void WebShellPage::onEndpointChanged() {
  if (!webView_ || building_) return updateContent();
  const auto& access = *dns_.kivAccess.get();
  if (dns_.fixedSiteMode && !switchedToFixedSite_) {
    switchedToFixedSite_ = true;
    kivLogKey("[kiv] switching the web view to the fixed site " + dns_.targetUrl());
    spawnDetached(executor_, buildWebView(true));
  } else if (access.host.value_or("") != loadedHost_) {
    kivLogKey("[kiv] endpoint host changed to " + access.host.value_or("") + ", rebuilding the web view");
    spawnDetached(executor_, buildWebView(true));
  } else if (access.ip.value_or("") != loadedIp_) {
    loadedIp_ = access.ip.value_or("");
    spawnDetached(executor_, webView_->reload());
  }
}

boost::asio::awaitable<void> WebShellPage::buildWebView(bool freshEnvironment) {
  auto self = shared_from_this();
  building_ = true;
  webView_.reset();
  std::string failure;
  try {
    if (freshEnvironment) co_await environment_.resetEnvironment();
    co_await environment_.ensureWindowsWebViewEnvironment();
    auto browser = environment_.webViewEnvironment;
    std::weak_ptr<WebShellPage> weak = weak_from_this();
    std::weak_ptr<ChromiumBrowser> weakBrowser = browser;
    browser->onExit([weak, weakBrowser](int) {
      auto page = weak.lock();
      if (page && !page->disposed_ && page->environment_.webViewEnvironment == weakBrowser.lock()) {
        page->onBrowserLost();
      }
    });
    auto webView = co_await browser->createWebView();
    wire(*webView);
    UserScript layout{buildDesktopLayoutPatchScript(), true, true};
    co_await webView->addUserScript(layout);
    co_await applyLinkPolicy(webView);
    registerHandlers(*webView);
    webView_ = webView;
    loadedHost_ = dns_.kivAccess.get()->host.value_or("");
    loadedIp_ = dns_.kivAccess.get()->ip.value_or("");
    ui_.showShellContent(ShellContent::webView, {});
    if (dns_.fixedSiteMode) kivLogKey("[kiv-debug] native webview " + dns_.settings().fixedSiteUrl);
    std::string first = dns_.fixedSiteMode ? dns_.siteLaunchUrl() : dns_.mainDocumentLoadUrl();
    co_await webView->loadUrl(first);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  building_ = false;
  if (failure.empty() || disposed_) co_return;
  kivLogKey("[kiv] web shell init failed: " + failure);
  std::string reason = "web shell init: " + failure;
  co_await dns_.activateFixedSiteFallback(reason);
}

boost::asio::awaitable<void> WebShellPage::applyLinkPolicy(std::shared_ptr<ChromiumWebView> webView) {
  auto self = shared_from_this();
  auto links = links_;
  links->registerExternalLinkHandlers(*webView);
  // Only the site, its subdomains and the player's pages may call the shell.
  webView->setTrustedOrigins([links](const std::string& origin) {
    return links->isBoundSiteUrl(origin) || links->isVideoCompanionUrl(origin);
  });
  if (dns_.fixedSiteMode) {
    // The fixed site's pop-ups load in place: no second window, ever.
    std::weak_ptr<ChromiumWebView> weakView = webView;
    webView->onCreateWindow = [weakView, executor = executor_](const std::string& url, bool) {
      auto view = weakView.lock();
      if (view && !url.empty()) spawnDetached(executor, view->loadUrl(url));
    };
    co_return;
  }
  webView->onCreateWindow = [links](const std::string& url, bool) { links->handleLivePageCreateWindow(url); };
  // A named local: GCC 12 destroys a lambda temporary inside a co_await twice.
  ChromiumWebView::NavigationPolicy policy =
      [links](NavigationRequest request) -> boost::asio::awaitable<NavigationDecision> {
    co_return links->handleLivePageLinkNavigation(request);
  };
  co_await webView->setNavigationPolicy(std::move(policy));
  std::weak_ptr<ChromiumWebView> weakView = webView;
  webView->onLoadStart = [links, weakView, executor = executor_](const std::string& url) {
    if (auto view = weakView.lock()) spawnDetached(executor, links->blockStrayNavigation(view, url));
  };
}

// The page scripts evaluated after every main-frame load, in their order.
boost::asio::awaitable<void> WebShellPage::afterLoadStop(std::shared_ptr<ChromiumWebView> webView, std::string url) {
  auto self = shared_from_this();
  if (!webView) co_return;
  if (!url.empty() && !startsWith(url, "about:")) co_await refreshDesktopWebLayout(webView);
  if (!dns_.fixedSiteMode) co_await links_->injectExternalLinkInterceptor(webView);
  co_await injectFilePickerBridge(webView);
}

void WebShellPage::registerHandlers(ChromiumWebView& webView) {
  registerFilePickerHandler(webView, ui_);
  if (dns_.fixedSiteMode) return;  // the fixed site gets the link and picker handlers only
  webView.addHandler("kivLog", [](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
    std::string text;
    for (const auto& argument : args) text += (text.empty() ? "" : " ") + jsonAsText(argument);
    if (shouldForwardKivJsLog(text)) consolePrint("[kiv-webview] " + text);
    co_return Json();
  });
  webView.addHandler("imageDebug", [](Json args, BridgeCall) -> boost::asio::awaitable<Json> {
    std::string type = args.empty() ? "unknown" : jsonAsText(args[0]);
    std::string url = args.size() > 1 ? jsonAsText(args[1]) : "";
    std::optional<std::string> logged = url.empty() ? std::nullopt : std::optional(url);
    auto& log = WebViewImageDebug::instance();
    if (type == "broken") log.log(ImageDebugLevel::error, "page", "页面 img 加载失败", logged);
    if (type == "retry") log.log(ImageDebugLevel::warn, "page", "自动重试加载", logged);
    co_return Json();
  });
}

void WebShellPage::wire(ChromiumWebView& webView) {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  webView.onLoadStop = [weak](const std::string& url) {
    auto self = weak.lock();
    if (!self) return;
    if (!url.empty() && !startsWith(url, "about:")) self->dns_.markShellPageLoaded();
    kivLogKey("[doh-webview] loadStop: " + (url.empty() ? std::string("null") : url));
    WebViewNavState::instance().updatePage(url, self->webView_);
    if (self->dns_.fixedSiteMode) {
      spawnDetached(self->executor_, self->_updateNavigationState());
    } else {
      self->onPageShown(url);
    }
    if (self->_backNavigationPending) {
      self->_backNavigationPending = false;
      if (self->links_->isStreamPageUrl(url)) {
        spawnDetached(self->executor_, self->_navigateBoundSiteUrl(url));
        return;
      }
    }
    spawnDetached(self->executor_, self->afterLoadStop(self->webView_, url));
  };
  webView.onLoadError = [weak](const LoadError& error) {
    if (auto self = weak.lock()) self->onMainFrameError(error);
  };
  webView.onConsoleMessage = [](ConsoleLevel level, const std::string& text) {
    if (shouldForwardWebViewConsole(text, level)) consolePrint("[doh-webview] js: " + text);
  };
  webView.onHistoryUpdate = [weak](const std::string& url, bool) {
    auto self = weak.lock();
    if (!self) return;
    WebViewNavState::instance().updatePage(url, self->webView_);
    self->onPageShown(url);
    spawnDetached(self->executor_, refreshDesktopWebLayout(self->webView_));
  };
  webView.onEnterFullscreen = [weak] {
    auto self = weak.lock();
    if (!self || !self->webView_) return;
    self->ui_.leavePageFullScreen();
    spawnDetached(self->executor_, self->webView_->exitFullscreen());
  };
  webView.onRendererCrash = [weak] {
    auto self = weak.lock();
    if (!self || !self->webView_) return;
    kivLogKey("[kiv] renderer crashed, reloading");
    spawnDetached(self->executor_, self->webView_->reload());
  };
}

void WebShellPage::onMainFrameError(const LoadError& error) {
  if (dns_.fixedSiteMode) {
    // The fixed site's errors are only logged.
    if (contains(toLower(error.url), ".flv")) {
      kivLogKey("[kiv-debug] flv error: " + error.url + " type=" + error.type + " " + error.description);
    } else {
      kivLogKey("[doh-webview] error: " + error.url + " " + error.description);
    }
    return;
  }
  kivLogKey("[doh-webview] error: " + error.url + " type=" + error.type + " desc=" + error.description);
  auto parsed = Url::parse(error.url);
  if (!webView_ || !parsed || !error.isHostLookup() || !dns_.kivAccess.get()->matchesHost(parsed->host)) return;
  // One new load of the main document per 15 seconds; further failures only log.
  auto now = Clock::now();
  if (_lastHostLookupRetry && now - *_lastHostLookupRetry < kHostLookupRetryGap) return;
  _lastHostLookupRetry = now;
  spawnDetached(executor_, webView_->loadUrl(dns_.mainDocumentLoadUrl(error.url)));
}

void WebShellPage::onPageShown(const std::string& url) {
  auto& nav = WebViewNavState::instance();
  nav.syncVisit(url);
  nav.notifyHistoryChanged();
  spawnDetached(executor_, _updateNavigationState());
}

boost::asio::awaitable<void> WebShellPage::_updateNavigationState() {
  auto self = shared_from_this();
  auto webView = webView_;
  if (!webView) co_return;
  bool back = co_await webView->canGoBack();
  bool forward = co_await webView->canGoForward();
  auto& nav = WebViewNavState::instance();
  ui_.setToolbar({back || nav.canGoBackFallback(), forward || nav.canGoForwardFallback()});
}

boost::asio::awaitable<void> WebShellPage::_goBack() { co_await stepThroughHistory(true); }

boost::asio::awaitable<void> WebShellPage::_goForward() { co_await stepThroughHistory(false); }

// The web view's own history first; when it has nothing, the shell's history.
boost::asio::awaitable<void> WebShellPage::stepThroughHistory(bool back) {
  auto self = shared_from_this();
  auto webView = webView_;
  if (!webView) co_return;
  bool own = false;
  if (back) own = co_await webView->canGoBack();
  else own = co_await webView->canGoForward();
  if (own) {
    // A stream page reached by going back is loaded afresh at its load stop.
    if (back && !dns_.fixedSiteMode) _backNavigationPending = true;
    if (back) co_await webView->goBack();
    else co_await webView->goForward();
    co_return;
  }
  auto& nav = WebViewNavState::instance();
  auto url = back ? nav.fallbackBackUrl() : nav.fallbackForwardUrl();
  if (!url) co_return;
  if (back) nav.stepBack();
  else nav.stepForward();
  co_await _navigateBoundSiteUrl(*url);
  co_await _updateNavigationState();
}

boost::asio::awaitable<void> WebShellPage::_navigateBoundSiteUrl(std::string url) {
  auto self = shared_from_this();
  if (!webView_) co_return;
  std::string target = dns_.fixedSiteMode ? url : dns_.mainDocumentLoadUrl(url);
  co_await webView_->loadUrl(target);
}

void WebShellPage::_reload() {
  if (!webView_) return;
  if (dns_.fixedSiteMode) {
    spawnDetached(executor_, webView_->reload());
    return;
  }
  // Only a page of the site is reloaded as it is; anything else goes back to the site's front page.
  auto url = WebViewNavState::instance().currentPageUrl.value_or("");
  auto parsed = Url::parse(url);
  if (url.empty() || !parsed || !dns_.kivAccess.get()->matchesHost(parsed->host)) url = dns_.targetUrl();
  spawnDetached(executor_, webView_->loadUrl(dns_.mainDocumentLoadUrl(url)));
}

void WebShellPage::onBrowserLost() {
  if (building_) return;
  kivLogKey("[kiv] Chromium ended; starting a new environment");
  webView_.reset();
  ui_.showShellContent(ShellContent::progress, {});
  spawnDetached(executor_, buildWebView(true));
}

}  // namespace kiv
