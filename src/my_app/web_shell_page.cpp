#include "my_app/web_shell_page.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "alidns/kiv_player_push.hpp"
#include "alidns/link_policy.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "base/kiv_log.hpp"
#include "base/kiv_startup_timeline.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/web_view_port.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {

WebShellPage::WebShellPage(boost::asio::any_io_executor executor, UiPort& ui,
                           std::shared_ptr<DnsService> dns, WebViewEnvironmentHost& environment)
    : executor_(std::move(executor)),
      ui_(ui),
      dnsHolder_(dns),
      dns_(*dns),
      environment_(environment),
      links_(std::make_shared<LinkPolicy>(executor_, dns, ui, WebViewNavState::instance())),
      kivWsProxy_(std::make_shared<KivWsProxy>(
          executor_, dns, [&environment] { return environment.webViewEnvironment; })),
      _boundHostLoader(dns),
      _ajaxLoader(dns),
      _dohResourceLoader(dns),
      devTools_(executor_, [this] { return _webViewController; }) {}

namespace {

// Holds the proxy until it has stopped, whatever becomes of the page.
boost::asio::awaitable<void> stopProxy(std::shared_ptr<KivWsProxy> proxy) {
  co_await proxy->stop();
}

// The shell's own requests for the page speak the browser's languages.
boost::asio::awaitable<void> learnBrowserLanguages(std::shared_ptr<WebView> webView) {
  if (!webView || BrowserIdentity::instance().knowsLanguages()) co_return;
  auto languages = co_await webView->evaluate("navigator.languages");
  if (!languages || !languages->is_array()) co_return;
  std::vector<std::string> list;
  for (const auto& language : *languages) list.push_back(jsonAsText(language));
  BrowserIdentity::instance().learnLanguages(list);
}

}  // namespace

WebShellPage::~WebShellPage() {
  dispose();
}

void WebShellPage::start() {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  WebViewNavState::instance().historyChangedCallback = [weak] {
    if (auto self = weak.lock()) spawnDetached(self->executor_, self->_updateNavigationState());
  };
  dns_.kivAccess.get()->onChanged = [weak] {
    if (auto self = weak.lock()) self->_onAccessEndpointChanged();
  };
  statusListener_ = dns_.dnsBootstrap.listen([weak](DnsBootstrapStatus) {
    if (auto self = weak.lock()) self->_onBootstrapChanged();
  });
  if (statusAndEndpointReady()) spawnDetached(executor_, _initDesktopWebShell());
  _buildWebContent();
}

void WebShellPage::dispose() {
  if (disposed_) return;
  disposed_ = true;
  WebViewNavState::instance().historyChangedCallback = nullptr;
  if (dns_.kivAccess.isSet()) dns_.kivAccess.get()->onChanged = nullptr;
  dns_.dnsBootstrap.unlisten(statusListener_);
  spawnQuietly(executor_, stopProxy(kivWsProxy_));
  clearImHostController();
  _webViewController.reset();
}

bool WebShellPage::statusAndEndpointReady() const {
  return dns_.dnsBootstrap.value() == DnsBootstrapStatus::ready && dns_.kivAccess.get()->isReady();
}

// The web view's identity: a new identity means a new web view. The address is
// not part of it: Chromium's connections follow the bindings as they change.
std::string WebShellPage::webViewKey() const {
  if (dns_.fixedSiteMode) return "fallback-" + dns_.targetHost();
  return dns_.targetHost();
}

boost::asio::awaitable<void> WebShellPage::_initDesktopWebShell() {
  auto self = shared_from_this();
  if (_webShellReady || !statusAndEndpointReady()) co_return;
  std::string failure;
  try {
    co_await environment_.ensureWindowsWebViewEnvironment();
    watchBrowser();
    if (shouldUseKivWsLocalProxy(dns_)) co_await kivWsProxy_->ensureStarted();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) {
    failInit(failure);
    co_return;
  }
  if (disposed_) co_return;
  _webShellReady = true;
  _buildWebContent();
}

void WebShellPage::_buildWebContent() {
  if (disposed_) return;
  PanelState panel{dns_.dnsBootstrap.value() == DnsBootstrapStatus::loading, dns_.fixedSiteMode};
  auto show = [&](ShellContent content) {
    areaShown_ = content;
    ui_.showShellContent(content, panel);
    armWaitingNote();
  };
  if (!statusAndEndpointReady()) return show(ShellContent::panel);
  // A web view that could not be prepared leaves its error page standing until the retry.
  if (!_webShellReady) return pageFailed() ? showWebViewContent() : show(ShellContent::progress);
  if (dns_.fixedSiteMode) kivLogKey("[kiv-debug] native webview " + dns_.settings().fixedSiteUrl);
  auto key = webViewKey();
  if (_webViewController && shownKey_ == key) return showWebViewContent();
  if (buildingKey_ == key) return;
  show(ShellContent::progress);
  spawnDetached(executor_, buildWebView(key));
}

// A new identity gets a new web view. A Chromium that already gave its page to
// another identity goes (a second page would be a second window), and the new
// one starts with today's resolver rules.
boost::asio::awaitable<void> WebShellPage::buildWebView(std::string key) {
  auto self = shared_from_this();
  buildingKey_ = key;
  _webViewController.reset();
  shownKey_.clear();
  std::string failure;
  try {
    if (environmentServed_) {
      co_await environment_.resetEnvironment();
      environmentServed_ = false;
      co_await environment_.ensureWindowsWebViewEnvironment();
      watchBrowser();
    }
    auto browser = environment_.webViewEnvironment;
    if (!browser) throw std::runtime_error("no browser environment");
    environmentServed_ = true;
    // Built before its set-up goes out, so that the first page has it all.
    auto build = [self](std::shared_ptr<WebView> webView) -> boost::asio::awaitable<void> {
      if (self->dns_.fixedSiteMode)
        co_await self->_buildNativeFixedSiteWebView(webView);
      else
        co_await self->_buildDohWebView(webView);
    };
    auto webView = co_await browser->openWebView(build);
    logStartupStep("web view set up");
    if (disposed_ || buildingKey_ != key) co_return;
    onCreated(webView, key);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // A build overtaken by a newer one ends quietly: the newer one decides.
  bool current = !disposed_ && buildingKey_ == key;
  if (current) buildingKey_.clear();
  if (current && !failure.empty()) failInit(failure);
}

// Outside fixed-site mode the fixed site takes over; in it, nothing follows, so
// the error page stands with its retry, which prepares the web view again.
void WebShellPage::failInit(const std::string& error) {
  if (disposed_) return;
  kivLogKey("[kiv] desktop web shell init failed: " + error);
  std::string reason = "web shell init: " + error;
  if (!dns_.fixedSiteMode) {
    spawnDetached(executor_, dns_.activateFixedSiteFallback(reason));
    return;
  }
  failedUrl_ = dns_.siteLaunchUrl();
  failure_ = {dns_.targetHost(), error, false};
  enterPageLife(PageLife::failed);
  showWebViewContent();
}

void WebShellPage::fitContentArea(ContentArea area) {
  if (contentArea_ == area) return;
  contentArea_ = area;
  if (_webViewController) spawnDetached(executor_, fitDesktopLayout(_webViewController, area));
}

// The created event of both web views: the handlers of the one built, then its first page.
void WebShellPage::onCreated(std::shared_ptr<WebView> webView, std::string key) {
  _webViewController = webView;
  shownKey_ = key;
  _markLoadedEndpoint();
  devTools_.bind(*webView);
  links_->registerExternalLinkHandlers(*webView);
  registerFilePickerHandler(*webView, ui_);
  enterPageLife(PageLife::loading);
  if (contentArea_) spawnDetached(executor_, fitDesktopLayout(webView, *contentArea_));
  // Every player frame of a new web view is new: nothing has been pushed into it yet.
  _pushedStreamByMid().clear();
  showWebViewContent();
  // After a lost browser or a moved address, the user goes on where they were.
  auto resume = std::exchange(resumeUrl_, std::nullopt);
  if (resume) kivLogKey("[kiv] resume " + *resume);
  if (dns_.fixedSiteMode) {
    spawnDetached(executor_, webView->loadUrl(resume.value_or(dns_.siteLaunchUrl())));
    return;
  }
  setImHostController(webView);
  registerDohHandlers(*webView);
  spawnDetached(executor_, loadMainDocument(dns_, webView, resume, resume.has_value()));
}

void WebShellPage::showWebViewContent() {
  areaShown_ = pageFailed()                   ? ShellContent::loadFailure
               : pageLife_ == PageLife::shown ? ShellContent::webView
                                              : ShellContent::progress;
  armWaitingNote();
  if (pageFailed()) return ui_.showLoadFailure(failure_);
  ui_.showShellContent(areaShown_, {});
}

// Progress that lasts more than a moment says what it waits for; anything else
// in the area takes the line away.
void WebShellPage::armWaitingNote() {
  auto generation = ++waitGeneration_;
  if (areaShown_ != ShellContent::progress) {
    if (std::exchange(noteShown_, false)) ui_.showWaitingNote("");
    return;
  }
  auto timer = std::make_shared<Timer>(executor_, kWaitingNoteDelay);
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  timer->async_wait([weak, timer, generation](const boost::system::error_code& ec) {
    auto page = weak.lock();
    if (ec || !page || page->disposed_ || page->waitGeneration_ != generation) return;
    page->ui_.showWaitingNote(page->waitingNote());
    page->noteShown_ = true;
  });
}

std::string WebShellPage::waitingNote() const {
  auto host = dns_.targetHost();
  if (dns_.fixedSiteMode) return "正在打开备用站点 " + host + "…";
  if (dns_.shellPageLoaded) return "正在连接 " + host + "…";
  return "正在连接 " + host + "…\n若一直无法打开，将自动改用备用站点。";
}

// A page committed: the web view takes the area, whatever stood there for it.
void WebShellPage::onPageShown() {
  enterPageLife(PageLife::shown);
  if (_webViewController && areaShown_ != ShellContent::webView) showWebViewContent();
}

std::optional<std::string> WebShellPage::placeToResume() const {
  auto url = WebViewNavState::instance().currentPageUrl;
  if (!url || url->empty() || !isPlaceOfTheSiteShown(*url)) return std::nullopt;
  return url;
}

// A page of the site the present web view shows: the bound site, or in
// fixed-site mode the fixed site itself (what its resolver reaches, not the
// bound site's pages).
bool WebShellPage::isPlaceOfTheSiteShown(const std::string& url) const {
  if (!dns_.fixedSiteMode) return links_->isBoundSiteUrl(url);
  auto parsed = Url::parse(url);
  return parsed && parsed->scheme == "https" && parsed->host == dns_.targetHost();
}

// What both web views do alike: page console lines, full screen and a crashed renderer.
void WebShellPage::wireCommonEvents(WebView& webView) {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  std::weak_ptr<WebView> weakView = webView.weak_from_this();
  webView.onConsoleMessage = [](ConsoleLevel level, const std::string& text) {
    if (shouldForwardWebViewConsole(text, level)) consolePrint("[doh-webview] js: " + text);
  };
  // The window stays a normal window; the page's element fills the web view's own area.
  webView.onEnterFullscreen = [weak] {
    if (auto page = weak.lock()) page->ui_.ensureDesktopWindowNormal();
  };
  webView.onRendererCrash = [weak, weakView] {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view) page->onRendererCrash(view);
  };
}

void WebShellPage::onRendererCrash(std::shared_ptr<WebView> webView) {
  if (!crashReloads_.take()) {
    kivLogKey("[kiv] renderer crashed again within 60 s, showing the error page");
    showLoadFailure(
        LoadError{webView->currentUrl(), LoadErrorType::crash, "renderer crashed", true});
    enterPageLife(PageLife::rendererGone);
    return;
  }
  kivLogKey("[kiv] renderer crashed, reloading");
  spawnDetached(executor_, webView->reload());
}

namespace {

std::string pageLifeName(PageLife life) {
  switch (life) {
    case PageLife::loading:
      return "loading";
    case PageLife::shown:
      return "shown";
    case PageLife::failed:
      return "failed";
    case PageLife::rendererGone:
      break;
  }
  return "renderer gone";
}

}  // namespace

void WebShellPage::enterPageLife(PageLife next) {
  if (next == pageLife_) return;
  kivLogKey("[kiv] page: " + pageLifeName(pageLife_) + " -> " + pageLifeName(next));
  pageLife_ = next;
  if (next != PageLife::failed && next != PageLife::rendererGone) failedUrl_.clear();
}

bool WebShellPage::pageFailed() const {
  return pageLife_ == PageLife::failed || pageLife_ == PageLife::rendererGone;
}

// The shell's error page stands in for Chromium's; the page counts as not loaded.
void WebShellPage::showLoadFailure(const LoadError& error) {
  if (disposed_) return;
  auto parsed = Url::parse(error.url);
  failedUrl_ = error.url;
  enterPageLife(PageLife::failed);
  failure_ = {parsed ? parsed->host : error.url, error.description,
              error.type == LoadErrorType::certificate};
  showWebViewContent();
}

void WebShellPage::_retryLoad() {
  if (!pageFailed()) return;
  auto webView = _webViewController;
  if (!webView) return prepareAgain();
  auto url = failedUrl_;
  if (url.empty() || startsWith(url, "about:"))
    url = dns_.fixedSiteMode ? dns_.siteLaunchUrl() : dns_.targetUrl();
  // A page of the bound site that failed before the fallback is not tried again on the fixed one.
  if (dns_.fixedSiteMode && !isPlaceOfTheSiteShown(url)) url = dns_.siteLaunchUrl();
  kivLogKey("[kiv] retry " + url);
  bool rendererGone = pageLife_ == PageLife::rendererGone;
  enterPageLife(PageLife::loading);
  showWebViewContent();
  // A crashed renderer answers nothing until a reload brings it back.
  if (rendererGone)
    spawnDetached(executor_, webView->reload());
  else if (dns_.fixedSiteMode)
    spawnDetached(executor_, webView->loadUrl(url));
  else
    spawnDetached(executor_, loadMainDocument(dns_, webView, url, true));
}

// The web view could not be made: the environment and the web view once more.
void WebShellPage::prepareAgain() {
  kivLogKey("[kiv] retry: preparing the web view again");
  enterPageLife(PageLife::loading);
  if (_webShellReady) return _buildWebContent();
  // Progress as anywhere else: the area's state is kept, and a long wait says what it waits for.
  showWebViewContent();
  spawnDetached(executor_, _initDesktopWebShell());
}

void WebShellPage::watchBrowser() {
  auto browser = environment_.webViewEnvironment;
  if (!browser) return;
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  std::weak_ptr<WebViewEnvironment> weakBrowser = browser;
  browser->onExit([weak, weakBrowser](int) {
    auto page = weak.lock();
    if (page && !page->disposed_ && page->environment_.webViewEnvironment == weakBrowser.lock()) {
      page->onBrowserLost();
    }
  });
}

// Chromium ended under us: a new environment, then the same content again.
void WebShellPage::onBrowserLost() {
  kivLogKey("[kiv] Chromium ended; starting a new environment");
  resumeUrl_ = placeToResume();
  _webViewController.reset();
  shownKey_.clear();
  _webShellReady = false;
  _buildWebContent();
  auto self = shared_from_this();
  spawnDetached(executor_, [](std::shared_ptr<WebShellPage> page) -> boost::asio::awaitable<void> {
    co_await page->environment_.resetEnvironment();
    page->environmentServed_ = false;
    co_await page->_initDesktopWebShell();
  }(self));
}

void WebShellPage::_onBootstrapChanged() {
  if (disposed_) return;
  if (dns_.fixedSiteMode && !_fallbackSwitched &&
      dns_.dnsBootstrap.value() == DnsBootstrapStatus::ready) {
    spawnDetached(executor_, _resetForFallbackSwitch());
    return;
  }
  spawnDetached(executor_, _initDesktopWebShell());
  _buildWebContent();
}

void WebShellPage::_onAccessEndpointChanged() {
  if (disposed_ || !dns_.kivAccess.get()->isReady() || dns_.fixedSiteMode) return;
  auto host = dns_.targetHost();
  const auto& access = *dns_.kivAccess.get();
  auto ip = access.ip.value_or("");
  if (host.empty() || host + "|" + ip == _loadedEndpointKey) return;
  auto previous = _loadedEndpointKey.value_or("");
  _loadedEndpointKey = host + "|" + ip;
  if (!access.addressFromStore) environment_.connectProxy().closeTunnelsToStoredAddresses();
  if (previous.substr(0, previous.find('|')) == host) return onAddressMoved(ip);
  // A new host: the page scripts name the host, so a new web view in a new
  // environment; the user's page comes back when it is on the new host too.
  kivLogKey("[kiv] endpoint changed, reload " + dns_.targetUrl() + " @ " + ip);
  if (_webViewController) kivLogKey("[kiv] Chromium env restarted for the new host");
  if (auto place = placeToResume(); place && access.matchesHost(Url::parse(*place)->host))
    resumeUrl_ = place;
  _buildWebContent();
}

// The same host at a new address: the next connection of the shell and of
// Chromium goes there, and the page, its sockets and a playing stream go on.
// Only a page that failed to load is tried again.
void WebShellPage::onAddressMoved(const std::string& ip) {
  kivLogKey("[kiv] endpoint changed: " + dns_.targetUrl() + " @ " + ip +
            "; new connections go there");
  if (pageLife_ == PageLife::failed) _retryLoad();
}

boost::asio::awaitable<void> WebShellPage::_resetForFallbackSwitch() {
  auto self = shared_from_this();
  _fallbackSwitched = true;
  _webViewController.reset();
  // A page of the bound site saved for resuming has no place on the fixed site.
  resumeUrl_.reset();
  shownKey_.clear();
  buildingKey_.clear();
  clearImHostController();
  _markLoadedEndpoint();
  _webShellReady = false;
  _buildWebContent();
  co_await kivWsProxy_->stop();
  // The old Chromium is closed rather than dropped: a new one cannot open the same profile.
  co_await environment_.resetEnvironment();
  environmentServed_ = false;
  Timer pause(executor_, kFallbackSwitchPause);
  co_await pause.async_wait(boost::asio::use_awaitable);
  if (disposed_) co_return;
  co_await _initDesktopWebShell();
  _buildWebContent();
}

void WebShellPage::_markLoadedEndpoint() {
  _loadedEndpointKey = dns_.targetHost() + "|" + dns_.kivAccess.get()->ip.value_or("");
}

void WebShellPage::_onShellMainFrameLoaded(const std::string& url) {
  if (url.empty() || startsWith(url, "about:")) return;
  onPageShown();
  dns_.markShellPageLoaded();
  spawnDetached(executor_, refreshDesktopWebLayout(_webViewController));
  spawnDetached(executor_, learnBrowserLanguages(_webViewController));
}

boost::asio::awaitable<void> WebShellPage::_updateNavigationState() {
  auto self = shared_from_this();
  auto webView = _webViewController;
  if (!webView) co_return;
  bool back = co_await webView->canGoBack();
  bool forward = co_await webView->canGoForward();
  auto& nav = WebViewNavState::instance();
  ui_.setToolbar({back || nav.canGoBackFallback(), forward || nav.canGoForwardFallback()});
}

boost::asio::awaitable<void> WebShellPage::_goBack() {
  co_await stepThroughHistory(true);
}

boost::asio::awaitable<void> WebShellPage::_goForward() {
  co_await stepThroughHistory(false);
}

// The web view's own history first; when it has nothing, the shell's history.
boost::asio::awaitable<void> WebShellPage::stepThroughHistory(bool back) {
  auto self = shared_from_this();
  auto webView = _webViewController;
  if (!webView) co_return;
  bool own = false;
  if (back)
    own = co_await webView->canGoBack();
  else
    own = co_await webView->canGoForward();
  if (own) {
    // A stream page reached by going back is loaded afresh at its load stop.
    if (back && !dns_.fixedSiteMode) _backNavigationPending = true;
    if (back)
      co_await webView->goBack();
    else
      co_await webView->goForward();
    co_return;
  }
  auto& nav = WebViewNavState::instance();
  auto url = back ? nav.fallbackBackUrl() : nav.fallbackForwardUrl();
  if (!url) co_return;
  if (back)
    nav.stepBack();
  else
    nav.stepForward();
  co_await _navigateBoundSiteUrl(*url);
  co_await _updateNavigationState();
}

boost::asio::awaitable<void> WebShellPage::_navigateBoundSiteUrl(std::string url) {
  auto self = shared_from_this();
  if (!_webViewController) co_return;
  if (dns_.fixedSiteMode)
    co_await _webViewController->loadUrl(url);
  else
    co_await loadMainDocument(dns_, _webViewController, url, true);
}

void WebShellPage::_reload() {
  if (!_webViewController) return;
  if (dns_.fixedSiteMode) {
    spawnDetached(executor_, _webViewController->reload());
    return;
  }
  // Only a page of the site is reloaded as it is; anything else goes back to the site's front page.
  // The user asked for it: the guard against repeated automatic loads does not apply.
  auto url = WebViewNavState::instance().currentPageUrl.value_or("");
  auto parsed = Url::parse(url);
  if (url.empty() || !parsed || !dns_.kivAccess.get()->matchesHost(parsed->host))
    url = dns_.targetUrl();
  spawnDetached(executor_, loadMainDocument(dns_, _webViewController, url, true));
}

}  // namespace kiv
