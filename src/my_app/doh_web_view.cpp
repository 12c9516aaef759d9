// The DoH web view: the site reached through the bound endpoint, its requests
// answered by the loaders, its pages patched by the user scripts, and the
// page scripts' calls answered by the handlers registered here.

#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/kiv_connect_proxy.hpp"
#include "alidns/kiv_player_push.hpp"
#include "alidns/link_policy.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "alidns/webview_im_ws_patch.hpp"
#include "alidns/webview_image_debug.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "base/kiv_log.hpp"
#include "base/kiv_startup_timeline.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "my_app/web_shell_page.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {
namespace {

using boost::asio::awaitable;

// Calls the page's function only where it exists and swallows what it throws, so a page without it
// is left undisturbed.
constexpr const char* kPrivateImNudge =
    "try{if(window.__kivEnsurePrivateIm)window.__kivEnsurePrivateIm('player-nav');}catch(e){}";

// A missing argument reads as an empty string, so callers that test for empty cover both cases at
// once.
std::string argumentText(const Json& args, std::size_t index) {
  return args.size() > index ? jsonAsText(args[index]) : std::string();
}

bool isStreamError(const std::string& url, const std::vector<std::string>& markers) {
  auto lower = toLower(url);
  if (contains(lower, ".flv") || contains(lower, ".m3u8") || contains(lower, "127.0.0.1"))
    return true;
  for (std::size_t index : {0u, 3u}) {
    if (index < markers.size() && !markers[index].empty() &&
        contains(lower, toLower(markers[index])))
      return true;
  }
  return false;
}

awaitable<Json> forwardPageLog(Json args, BridgeCall) {
  std::string text;
  for (const auto& argument : args) text += (text.empty() ? "" : " ") + jsonAsText(argument);
  if (shouldForwardKivJsLog(text)) consolePrint("[kiv-webview] " + text);
  co_return Json();
}

awaitable<Json> logPageImage(Json args, BridgeCall) {
  std::string type = args.empty() ? "unknown" : jsonAsText(args[0]);
  std::string url = argumentText(args, 1);
  std::optional<std::string> logged = url.empty() ? std::nullopt : std::optional(url);
  auto& log = WebViewImageDebug::instance();
  if (type == "broken") log.log(ImageDebugLevel::error, "page", "页面 img 加载失败", logged);
  if (type == "retry") log.log(ImageDebugLevel::warn, "page", "自动重试加载", logged);
  co_return Json();
}

}  // namespace

awaitable<void> WebShellPage::_buildDohWebView(std::shared_ptr<WebView> webView) {
  auto self = shared_from_this();
  co_await applyDohSettings(webView);
  co_await addDohUserScripts(webView);
  wireDohEvents(*webView);
}

// Request and XHR interception on, and the link policy deciding every navigation.
awaitable<void> WebShellPage::applyDohSettings(std::shared_ptr<WebView> webView) {
  auto self = shared_from_this();
  std::weak_ptr<WebShellPage> weak = self;
  // The XHR hook goes in before the API patch, so calls the patch passes on still reach it.
  WebView::AjaxInterceptor ajax =
      [weak](AjaxRequest request) -> awaitable<std::optional<std::string>> {
    auto page = weak.lock();
    if (!page) co_return std::nullopt;
    auto original = request.url;
    auto answered = co_await page->_ajaxLoader.interceptAjax(std::move(request));
    if (!answered || answered->url == original) co_return std::nullopt;
    co_return answered->url;
  };
  co_await webView->setAjaxInterceptor(std::move(ajax));
  WebView::Interceptor intercept =
      [weak](InterceptedRequest request) -> awaitable<std::optional<CustomResponse>> {
    auto page = weak.lock();
    if (!page) co_return std::nullopt;
    // Every document request says who the browser is; one is enough to learn it from.
    if (request.isMainFrame) BrowserIdentity::instance().learnFrom(request.headers);
    if (page->_dohResourceLoader.shouldIntercept(request))
      co_return co_await page->_dohResourceLoader.load(request);
    co_return std::nullopt;
  };
  std::vector<InterceptPattern> everything{InterceptPattern{}};
  co_await webView->setInterceptor(std::move(everything), std::move(intercept));
  // Named locals: GCC 12 destroys a temporary twice across a co_await, and these hold weak
  // references.
  std::function<bool(const InterceptedRequest&)> watches =
      [weak](const InterceptedRequest& request) {
        auto page = weak.lock();
        return page && page->_boundHostLoader.shouldIntercept(request);
      };
  WebView::AnswerReviewer review =
      [weak](FetchedAnswer answer,
             WebView::BodyReader readBody) -> awaitable<std::optional<CustomResponse>> {
    auto page = weak.lock();
    if (!page) co_return std::nullopt;
    co_return co_await page->_boundHostLoader.review(std::move(answer), std::move(readBody));
  };
  co_await webView->setAnswerReviewer(std::move(watches), std::move(review));
  auto links = links_;
  WebView::NavigationPolicy policy =
      [links](NavigationRequest request) -> awaitable<NavigationDecision> {
    co_return links->handleLivePageLinkNavigation(request);
  };
  co_await webView->setNavigationPolicy(std::move(policy));
  // Only the site, its subdomains and the player's pages get the shell's scripts and may call it.
  webView->setServedFrames(links->servedFrames());
}

awaitable<void> WebShellPage::addDohUserScripts(std::shared_ptr<WebView> webView) {
  auto self = shared_from_this();
  const auto& settings = dns_.settings();
  std::vector<UserScript> scripts{
      {buildDesktopLayoutPatchScript(), true, true},
      {apiFetchPatchScript(settings.streamHostMarkers), true, true},
      {streamPatchScript(settings.playerSiteDomain), true, false},
  };
  if (!dns_.fixedSiteMode && !dns_.targetHost().empty() && kivWsProxy_->port) {
    scripts.push_back({wsPatchScriptFor(dns_, *kivWsProxy_->port), true, false});
  }
  if (shouldUseKivWsLocalProxy(dns_)) scripts.push_back({privateChatPatchScript(), false, true});
  scripts.push_back({httpsImageHookScript(), false, true});
  for (auto& script : scripts) co_await webView->addUserScript(std::move(script));
}

void WebShellPage::wireDohEvents(WebView& webView) {
  wireCommonEvents(webView);
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  std::weak_ptr<WebView> weakView = webView.weak_from_this();
  webView.onLoadStart = [weak, weakView](const std::string& url) {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view) spawnDetached(page->executor_, page->links_->blockStrayNavigation(view, url));
  };
  webView.onLoadStop = [weak](const std::string& url) {
    if (auto page = weak.lock()) spawnDetached(page->executor_, page->onDohLoadStop(url));
  };
  webView.onLoadError = [weak](const LoadError& error) {
    if (auto page = weak.lock()) page->onDohLoadError(error);
  };
  webView.onHistoryUpdate = [weak, weakView](const std::string& url, bool) {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view) page->onVisitedHistoryUpdate(view, url);
  };
  // A single-page site reaches its match by script: the player frame it mounts gets the push a load
  // would give.
  webView.onSameDocumentNavigation = [weak, weakView](const std::string& url) {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view && !page->dns_.fixedSiteMode && isPlayerStreamPage(url))
      spawnDetached(page->executor_, schedulePlayerDataPush(page->dnsHolder_, view, url));
  };
  auto links = links_;
  webView.onCreateWindow = [links](const std::string& url, bool) {
    links->handleLivePageCreateWindow(url);
  };
}

awaitable<void> WebShellPage::onDohLoadStop(std::string url) {
  auto self = shared_from_this();
  kivLogKey("[doh-webview] loadStop: " + (url.empty() ? std::string("null") : url));
  logStartupStep("site loaded");
  auto& nav = WebViewNavState::instance();
  bool blank = url.empty() || startsWith(url, "about:") || startsWith(url, "data:");
  // The main document arrives through the shell, so a blank stop right after it stands for it.
  if (blank && !dns_.fixedSiteMode && mainDocLoadedRecently(dns_.mainDocumentLoadUrl())) {
    url = dns_.mainDocumentLoadUrl();
  }
  _onShellMainFrameLoaded(url);
  nav.updatePage(url.empty() ? std::nullopt : std::optional(url), _webViewController);
  if (!url.empty()) nav.syncVisit(url);
  if (_backNavigationPending) {
    _backNavigationPending = false;
    if (links_->isStreamPageUrl(url)) {
      co_await loadMainDocument(dns_, _webViewController);
      co_await _updateNavigationState();
      co_return;
    }
  }
  co_await links_->injectExternalLinkInterceptor(_webViewController);
  co_await injectFilePickerBridge(_webViewController);
  auto controller = _webViewController;
  if (controller) {
    auto hook = httpsImageHookScript();
    co_await controller->evaluate(hook);
    auto retry = brokenImageRetryScript();
    co_await controller->evaluate(retry);
    if (isPlayerStreamPage(url))
      spawnDetached(executor_, schedulePlayerDataPush(dnsHolder_, controller, url));
  }
  co_await _updateNavigationState();
}

// Behind the connect proxy Chromium learns only that a tunnel failed (and the
// interception of a document only that it failed); the proxy knows why, and the
// error reads as Chromium would have reported it itself.
LoadError WebShellPage::explainedByProxy(LoadError error) {
  if (!error.saysNotWhy()) return error;
  auto url = Url::parse(error.url);
  if (!url) return error;
  if (auto why = environment_.connectProxy().dialFailureOf(url->host, url->effectivePort())) {
    error.description = *why;
    error.type = loadErrorTypeOf(*why);
  }
  return error;
}

void WebShellPage::onDohLoadError(const LoadError& reported) {
  auto error = explainedByProxy(reported);
  if (isStreamError(error.url, dns_.settings().streamHostMarkers)) {
    kivLogKey("[kiv-webview] stream error: " + error.url +
              " type=" + loadErrorTypeName(error.type) + " desc=" + error.description);
  }
  if (_looksLikeImageRequest(error.url)) {
    WebViewImageDebug::instance().log(
        ImageDebugLevel::error, "webview",
        "WebView 加载失败 type=" + loadErrorTypeName(error.type) + " desc=" + error.description,
        error.url);
    return;
  }
  if (!error.isMainFrame) return;
  kivLogKey("[doh-webview] error: " + error.url + " type=" + loadErrorTypeName(error.type) +
            " desc=" + error.description);
  if (takeFixedSiteAtOnce(error)) return;
  showLoadFailure(error);
  auto parsed = Url::parse(error.url);
  if (!_webViewController || !parsed || !error.isHostLookup() ||
      !dns_.kivAccess.get()->matchesHost(parsed->host)) {
    return;
  }
  // One new load of the main document per 15 seconds; further failures only log.
  auto now = Clock::now();
  if (_lastHostLookupRetry && now - *_lastHostLookupRetry < kHostLookupRetryGap) return;
  _lastHostLookupRetry = now;
  spawnDetached(executor_, loadMainDocument(dns_, _webViewController, error.url));
}

// Before any document of the site arrived, a failure at an address this run's
// DoH answer gave that no wait can mend (it refuses or drops the connection, or
// is not the site's by its certificate) brings the fixed site now rather than
// at the watchdog's end. A stored address may yet be mended by DoH.
bool WebShellPage::takeFixedSiteAtOnce(const LoadError& error) {
  auto parsed = Url::parse(error.url);
  const auto& endpoint = *dns_.kivAccess.get();
  if (dns_.fixedSiteMode || dns_.mainDocumentArrived || endpoint.addressFromStore || !parsed ||
      !endpoint.matchesHost(parsed->host))
    return false;
  if (!error.isAtADeadAddress()) return false;
  spawnDetached(executor_,
                dns_.activateFixedSiteFallback("main document failed: " + error.description));
  return true;
}

// Both web views: the page's URL changed, by navigation or in the page.
void WebShellPage::onVisitedHistoryUpdate(std::shared_ptr<WebView> webView,
                                          const std::string& url) {
  if (webView == _webViewController && !url.empty() && !startsWith(url, "about:") &&
      !startsWith(url, "data:")) {
    onPageShown();
    if (!dns_.fixedSiteMode) dns_.markMainDocumentArrived();
  }
  auto& nav = WebViewNavState::instance();
  nav.updatePage(url.empty() ? std::nullopt : std::optional(url), webView);
  if (!url.empty()) nav.syncVisit(url);
  if (!dns_.fixedSiteMode && isPlayerStreamPage(url)) nudgePrivateIm(webView);
  spawnDetached(executor_, refreshDesktopWebLayout(webView));
  spawnDetached(executor_, _updateNavigationState());
}

// The page's private chat may come up late on a player page: ask now, and twice more while it stays
// there.
void WebShellPage::nudgePrivateIm(std::shared_ptr<WebView> webView) {
  spawnQuietly(executor_, webView->evaluate(kPrivateImNudge));
  for (auto delay : kPrivateImNudges) {
    spawnQuietly(executor_,
                 [](boost::asio::any_io_executor executor, std::weak_ptr<WebView> weakView,
                    Clock::duration wait) -> awaitable<void> {
                   Timer timer(executor, wait);
                   co_await timer.async_wait(boost::asio::use_awaitable);
                   auto view = weakView.lock();
                   auto current = WebViewNavState::instance().currentPageUrl;
                   std::string nudge = kPrivateImNudge;
                   if (view && current && isPlayerStreamPage(*current))
                     co_await view->evaluate(nudge);
                 }(executor_, webView, delay));
  }
}

void WebShellPage::registerDohHandlers(WebView& webView) {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  auto onPage = [weak](auto member) {
    return [weak, member](Json args, BridgeCall caller) -> awaitable<Json> {
      auto page = weak.lock();
      if (!page) co_return Json();
      co_return co_await (page.get()->*member)(std::move(args), std::move(caller));
    };
  };
  webView.addHandler("kivLog", forwardPageLog, true);  // the player's patches log too
  webView.addHandler("kivBoundFetch", onPage(&WebShellPage::boundFetchForPage));
  webView.addHandler("kivRequestMatch", onPage(&WebShellPage::matchForPage));
  webView.addHandler("kivOnPlayerIframeReady", onPage(&WebShellPage::pushOnPlayerReady));
  webView.addHandler("imageDebug", logPageImage);
}

// Arguments: URL, method, body (null for none), and {credentials, headers} as the page's call
// asked.
awaitable<Json> WebShellPage::boundFetchForPage(Json args, BridgeCall caller) {
  auto self = shared_from_this();
  auto url = trim(argumentText(args, 0));
  if (url.empty()) co_return Json();
  auto method = args.size() >= 2 ? trim(argumentText(args, 1)) : std::string("GET");
  bool hasBody = args.size() >= 3 && !args[2].is_null();
  auto body = hasBody ? std::optional(argumentText(args, 2)) : std::nullopt;
  auto options = args.size() >= 4 && args[3].is_object() ? args[3] : Json::object();
  auto credentials = credentialsNamed(jsonAsText(options.value("credentials", Json())));
  auto headers = headerPairs(options.value("headers", Json::array()));
  std::string failure;
  try {
    auto answer = co_await _ajaxLoader.proxyBoundFetch(url, method, body, credentials,
                                                       caller.origin, headers);
    co_return answer ? boundFetchReply(*answer) : Json();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv-webview] kivBoundFetch error: " + failure);
  co_return Json();
}

awaitable<Json> WebShellPage::matchForPage(Json args, BridgeCall) {
  auto self = shared_from_this();
  auto mid = trim(argumentText(args, 0));
  if (mid.empty()) co_return Json();
  auto second = args.size() >= 2 ? trim(argumentText(args, 1)) : std::string();
  auto secondValue = second.empty() ? std::nullopt : std::optional(second);
  std::string failure;
  try {
    auto info = co_await fetchMatchinfoForMid(dnsHolder_, mid, secondValue);
    co_return info ? *info : Json();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv-bridge] handler error mid=" + mid + ": " + failure);
  co_return Json();
}

awaitable<Json> WebShellPage::pushOnPlayerReady(Json, BridgeCall) {
  auto self = shared_from_this();
  auto url = WebViewNavState::instance().currentPageUrl;
  if (_webViewController && url && isPlayerStreamPage(*url)) {
    co_await pushOnPlayerIframeReady(dnsHolder_, _webViewController, *url);
  }
  co_return Json();
}

}  // namespace kiv
