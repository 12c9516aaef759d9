#include "my_app/web_shell_page.hpp"

#include "alidns/dns_service.hpp"
#include "alidns/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "platform/cdp/chromium_browser.hpp"
#include "platform/cdp/chromium_web_view.hpp"
#include "windows_webview_environment.hpp"

namespace kiv {

WebShellPage::WebShellPage(boost::asio::any_io_executor executor, UiPort& ui, DnsService& dns,
                           WebViewEnvironmentHost& environment)
    : executor_(std::move(executor)), ui_(ui), dns_(dns), environment_(environment) {}

WebShellPage::~WebShellPage() {
  dns_.dnsBootstrap.unlisten(statusListener_);
  if (dns_.kivAccess.isSet()) dns_.kivAccess.get()->onChanged = nullptr;
}

void WebShellPage::start() {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  statusListener_ = dns_.dnsBootstrap.listen([weak](DnsBootstrapStatus) {
    if (auto self = weak.lock()) self->updateContent();
  });
  dns_.kivAccess.get()->onChanged = [weak] {
    if (auto self = weak.lock()) self->onEndpointChanged();
  };
  updateContent();
}

bool WebShellPage::endpointReady() const {
  return dns_.dnsBootstrap.value() == DnsBootstrapStatus::ready && dns_.kivAccess.get()->isReady();
}

void WebShellPage::updateContent() {
  if (webView_) return;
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
    browser->onExit([weak, browser](int) {
      if (auto page = weak.lock(); page && page->environment_.webViewEnvironment == browser) page->onBrowserLost();
    });
    auto webView = co_await browser->createWebView();
    wire(*webView);
    webView_ = webView;
    loadedHost_ = dns_.kivAccess.get()->host.value_or("");
    loadedIp_ = dns_.kivAccess.get()->ip.value_or("");
    ui_.showShellContent(ShellContent::webView, {});
    co_await webView->loadUrl(dns_.mainDocumentLoadUrl());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  building_ = false;
  if (failure.empty()) co_return;
  kivLogKey("[kiv] web shell init failed: " + failure);
  co_await dns_.activateFixedSiteFallback("web shell init: " + failure);
}

void WebShellPage::wire(ChromiumWebView& webView) {
  std::weak_ptr<WebShellPage> weak = weak_from_this();
  webView.onLoadStop = [weak](const std::string& url) {
    auto self = weak.lock();
    if (!self) return;
    if (!url.empty() && url.rfind("about:", 0) != 0) self->dns_.markShellPageLoaded();
    kivLogKey("[doh-webview] load stop " + url);
    spawnDetached(self->executor_, self->refreshToolbar());
  };
  webView.onLoadError = [](const LoadError& error) {
    kivLogKey("[doh-webview] main frame error " + error.type + " " + error.description + " " + error.url);
  };
  webView.onConsoleMessage = [](ConsoleLevel level, const std::string& text) {
    if (shouldForwardWebViewConsole(text, level)) consolePrint("[doh-webview] js: " + text);
  };
  webView.onHistoryUpdate = [weak](const std::string&, bool) {
    if (auto self = weak.lock()) spawnDetached(self->executor_, self->refreshToolbar());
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

boost::asio::awaitable<void> WebShellPage::refreshToolbar() {
  auto self = shared_from_this();
  auto webView = webView_;
  if (!webView) co_return;
  ToolbarState toolbar{co_await webView->canGoBack(), co_await webView->canGoForward()};
  ui_.setToolbar(toolbar);
}

void WebShellPage::goBack() {
  if (webView_) spawnDetached(executor_, webView_->goBack());
}

void WebShellPage::goForward() {
  if (webView_) spawnDetached(executor_, webView_->goForward());
}

void WebShellPage::reload() {
  if (webView_) spawnDetached(executor_, webView_->reload());
}

void WebShellPage::onBrowserLost() {
  if (building_) return;
  kivLogKey("[kiv] Chromium ended; starting a new environment");
  webView_.reset();
  ui_.showShellContent(ShellContent::progress, {});
  spawnDetached(executor_, buildWebView(true));
}

}  // namespace kiv
