// The plain web view of the fixed fallback site: no interception, no patches;
// it keeps the desktop layout, the shell's history and toolbar, the link and
// picker bridges, and the diagnostics.
#include "alidns/dns_service.hpp"
#include "alidns/link_policy.hpp"
#include "alidns/webview_desktop_layout.hpp"
#include "alidns/webview_file_picker_bridge.hpp"
#include "alidns/webview_live_navigation.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "my_app/web_shell_page.hpp"

namespace kiv {

boost::asio::awaitable<void> WebShellPage::_buildNativeFixedSiteWebView(
    std::shared_ptr<WebView> webView) {
  auto self = shared_from_this();
  UserScript layout{buildDesktopLayoutPatchScript(), true, true};
  co_await webView->addUserScript(layout);
  auto links = links_;
  webView->setServedFrames(links->servedFrames());
  wireFixedSiteEvents(*webView);
}

void WebShellPage::wireFixedSiteEvents(WebView& webView) {
  wireCommonEvents(webView);
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  std::weak_ptr<WebView> weakView = webView.weak_from_this();
  webView.onLoadStop = [weak](const std::string& url) {
    auto page = weak.lock();
    if (!page) return;
    page->_onShellMainFrameLoaded(url);
    WebViewNavState::instance().updatePage(url.empty() ? std::nullopt : std::optional(url),
                                           page->_webViewController);
    spawnDetached(page->executor_, injectFilePickerBridge(page->_webViewController));
    spawnDetached(page->executor_, page->_updateNavigationState());
  };
  webView.onLoadError = [weak](const LoadError& error) {
    if (contains(toLower(error.url), ".flv")) {
      kivLogKey("[kiv-debug] flv error: " + error.url + " type=" + loadErrorTypeName(error.type) +
                " " + error.description);
    } else if (error.isMainFrame) {
      kivLogKey("[doh-webview] error: " + error.url + " " + error.description);
      if (auto page = weak.lock()) page->showLoadFailure(error);
    }
  };
  webView.onHistoryUpdate = [weak, weakView](const std::string& url, bool) {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view) page->onVisitedHistoryUpdate(view, url);
  };
  // Pop-ups load in place: no second window, ever. A blank one has nothing to show.
  webView.onCreateWindow = [weak, weakView](const std::string& url, bool) {
    auto page = weak.lock();
    auto view = weakView.lock();
    if (page && view && !url.empty() && !startsWith(url, "about:"))
      spawnDetached(page->executor_, view->loadUrl(url));
  };
}

}  // namespace kiv
