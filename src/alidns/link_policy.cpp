#include "alidns/link_policy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alidns/dns_service.hpp"
#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/shared_result.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "link_scripts.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

std::string hostOf(const std::string& url) {
  auto parsed = Url::parse(url);
  return parsed ? parsed->host : "";
}

// The added dot keeps look-alike names out: with base "example.com", "m.example.com" matches and
// "myexample.com" does not. An empty base matches nothing.
bool hostIsOrUnder(const std::string& host, const std::string& base) {
  return !base.empty() && (host == base || endsWith(host, "." + base));
}

// The search resumes behind the inserted text, so a replacement that itself contains `from` is not
// expanded again. `from` must not be empty, since an empty string is found at every position.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

// `dns_` refers to the object `dnsHolder_` keeps alive, so `dns` must not be null. The UI port and
// the navigation state are held by plain reference and must outlive the policy.
LinkPolicy::LinkPolicy(asio::any_io_executor executor, std::shared_ptr<DnsService> dns, UiPort& ui,
                       WebViewNavState& nav)
    : executor_(std::move(executor)), dnsHolder_(dns), dns_(*dns), ui_(ui), nav_(nav) {}

bool LinkPolicy::isBoundSiteUrl(const std::string& url) const {
  auto host = hostOf(url);
  if (host.empty()) return false;
  const auto& access = *dns_.kivAccess.get();
  // Until the access object is ready its host matching is not consulted, and only the target host
  // and its subdomains count as the site.
  if (access.isReady() && access.matchesHost(host)) return true;
  return hostIsOrUnder(host, dns_.targetHost());
}

ServedFrames LinkPolicy::servedFrames() const {
  const auto& settings = dns_.settings();
  ServedFrames frames;
  if (!dns_.targetHost().empty()) frames.siteDomains.push_back(toLower(dns_.targetHost()));
  if (dns_.fixedSiteMode) return frames;
  for (const auto& host : settings.companionHosts) frames.companionHosts.push_back(toLower(host));
  if (!settings.playerSiteDomain.empty())
    frames.companionDomains.push_back(toLower(settings.playerSiteDomain));
  return frames;
}

bool LinkPolicy::isVideoCompanionUrl(const std::string& url) const {
  auto host = toLower(hostOf(url));
  if (host.empty()) return false;
  const auto& settings = dns_.settings();
  std::string playerHost =
      settings.companionHosts.empty() ? "" : toLower(settings.companionHosts.front());
  std::string marker = settings.streamHostMarkers.empty() ? "" : settings.streamHostMarkers.front();
  return host == playerHost ||
         (!settings.playerSiteDomain.empty() && endsWith(host, "." + settings.playerSiteDomain)) ||
         (!marker.empty() && contains(host, marker));
}

bool LinkPolicy::isStreamPageUrl(const std::optional<std::string>& url) const {
  if (!url || url->empty()) return false;
  auto parsed = Url::parse(*url);
  if (!parsed || !hostIsOrUnder(parsed->host, dns_.targetHost())) return false;
  auto path = toLower(parsed->path);
  // "/player" counts only at the start of the path, the parts below anywhere in it: "/en/Match/12"
  // is lower-cased and matches on "/match".
  if (startsWith(path, "/player")) return true;
  for (auto part : {"/live", "/match", "/room", "/play/", "/video"}) {
    if (contains(path, part)) return true;
  }
  auto query = toLower(parsed->query);
  for (auto part : {"liveid", "matchid", "roomid", "stream"}) {
    if (contains(query, part)) return true;
  }
  return false;
}

bool LinkPolicy::shouldOpenInBrowser(const std::string& stayUrl, const std::string& url) const {
  return url != stayUrl && !isVideoCompanionUrl(url) && !isBoundSiteUrl(url);
}

bool LinkPolicy::_shouldBlockNavigation(const std::string& url) const {
  // With no current page there is no stay URL to compare with, so this test alone would block
  // companion hosts too; handleLivePageLinkNavigation lets those through beforehand.
  if (!nav_.currentPageUrl) return isExternalUrl(url);
  return shouldOpenInBrowser(*nav_.currentPageUrl, url);
}

bool LinkPolicy::_isUserNavigation(const NavigationRequest& action) {
  return action.navigationType == "anchorClick" || action.hasGesture || !action.targetFrame;
}

bool LinkPolicy::handleLivePageCreateWindow(const std::optional<std::string>& url) {
  consolePrint("[doh-webview] createWindow: " + url.value_or("null"));
  if (!url || url->empty()) return false;
  if (*url == "about:blank" || isVideoCompanionUrl(*url)) return true;
  if (isBoundSiteUrl(*url)) {
    auto controller = nav_.currentController.lock();
    if (!controller) return false;
    auto load = [](std::shared_ptr<LinkPolicy> self, std::shared_ptr<WebView> controller,
                   std::string url) -> asio::awaitable<void> {
      co_await controller->loadUrl(url);
      self->nav_.syncVisit(url);
      self->nav_.notifyHistoryChanged();
      Timer pause(self->executor_, kSecondNotifyDelay);
      co_await pause.async_wait(asio::use_awaitable);
      self->nav_.notifyHistoryChanged();
    };
    spawnDetached(executor_, load(shared_from_this(), controller, *url));
    return false;
  }
  spawnDetached(executor_, promptExternalLink(*url));
  return false;
}

NavigationDecision LinkPolicy::handleLivePageLinkNavigation(const NavigationRequest& action) {
  const auto& url = action.url;
  if (url.empty() || startsWith(url, "javascript:") || startsWith(url, "about:") ||
      startsWith(url, "blob:")) {
    return NavigationDecision::allow;
  }
  if (isVideoCompanionUrl(url)) return NavigationDecision::allow;
  if (_isUserNavigation(action) && _shouldBlockNavigation(url)) {
    consolePrint("[doh-webview] cancel internal nav, prompt: " + url +
                 " stay=" + nav_.currentPageUrl.value_or("null"));
    spawnDetached(executor_, promptExternalLink(url, nav_.currentPageUrl));
    return NavigationDecision::cancel;
  }
  // A script or redirect that leaves the site is stopped before it commits, so the page stays.
  if (action.isMainFrame) {
    if (auto stay = strayStayUrl(url)) {
      consolePrint("[doh-webview] stray load blocked, stay: " + *stay);
      return NavigationDecision::cancel;
    }
  }
  return NavigationDecision::allow;
}

std::optional<std::string> LinkPolicy::strayStayUrl(const std::string& url) const {
  if (dialogOpen || lastPromptUrl || url.empty() || startsWith(url, "about:") ||
      startsWith(url, "data:")) {
    return std::nullopt;
  }
  auto stay = pendingStayUrl ? pendingStayUrl : nav_.currentPageUrl;
  if (!stay || stay->empty() || startsWith(*stay, "about:")) return std::nullopt;
  if (!shouldOpenInBrowser(*stay, url)) return std::nullopt;
  return stay;
}

// The load start after a stray load the policy could not stop (one that
// committed without asking it): back to the page of the site.
asio::awaitable<void> LinkPolicy::blockStrayNavigation(std::shared_ptr<WebView> controller,
                                                       std::optional<std::string> url) {
  auto self = shared_from_this();
  auto stay = url ? strayStayUrl(*url) : std::nullopt;
  if (!stay) co_return;
  consolePrint("[doh-webview] stray load blocked, restore: " + *stay);
  co_await _restoreToUrl(controller, *stay);
}

bool LinkPolicy::claim(const std::string& url, const std::string& stayUrl) {
  auto now = toEpochMs(Clock::wallNow());
  // The same URL is refused 1999 ms after its last claim and accepted at 2000 ms; a different one
  // passes at once. clearGate forgets the URL, so an answered link can be asked about again
  // immediately.
  if (lastPromptUrl == url && now - lastPromptAtMs < kRepeatWindowMs) return false;
  lastPromptUrl = url;
  lastPromptAtMs = now;
  if (!stayUrl.empty()) pendingStayUrl = stayUrl;
  return true;
}

void LinkPolicy::clearGate() {
  lastPromptUrl.reset();
  lastPromptAtMs = 0;
  pendingStayUrl.reset();
  dialogOpen = false;
}

asio::awaitable<bool> LinkPolicy::ask(std::string url) {
  auto answer = std::make_shared<SharedResult<bool>>(executor_);
  // The callback shares ownership of the result, and the coroutine stays suspended until the UI
  // calls it.
  ui_.askExternalLink(url, [answer](bool open) { answer->set(open); });
  co_return co_await answer->wait();
}

asio::awaitable<void> LinkPolicy::promptExternalLink(std::string url,
                                                     std::optional<std::string> stayUrl) {
  auto self = shared_from_this();
  std::string stay =
      stayUrl.value_or(pendingStayUrl.value_or(nav_.currentPageUrl.value_or(dns_.targetUrl())));
  if (!claim(url, stay)) co_return;
  auto controller = nav_.currentController.lock();
  dialogOpen = true;
  bool open = co_await ask(url);
  clearGate();
  if (open) {
    if (Url::parse(url)) ui_.openExternalUrl(url);
    co_return;
  }
  if (controller) co_await _restoreToUrl(controller, stay);
}

asio::awaitable<void> LinkPolicy::_restoreToUrl(std::shared_ptr<WebView> controller,
                                                std::string url) {
  auto self = shared_from_this();
  if (controller->currentUrl() == url) co_return;
  consolePrint("[doh-webview] restore: " + url);
  try {
    co_await controller->loadUrl(url);
  } catch (const std::exception& e) {
    consolePrint(std::string("[doh-webview] restore failed: ") + e.what());
  }
}

void LinkPolicy::registerExternalLinkHandlers(WebView& controller) {
  nav_.updatePage(nav_.currentPageUrl, controller.shared_from_this());
  std::weak_ptr<LinkPolicy> weak = weak_from_this();
  // Only the top document's own route is the page's place in the shell's history.
  controller.addHandler("kivNavSync",
                        [weak](Json args, BridgeCall caller) -> asio::awaitable<Json> {
                          if (auto self = weak.lock(); self && caller.fromMainFrame) {
                            if (!args.empty()) self->nav_.syncVisit(jsonAsText(args[0]));
                            self->nav_.notifyHistoryChanged();
                          }
                          co_return Json();
                        });
  controller.addHandler("promptExternal", [weak](Json args, BridgeCall) -> asio::awaitable<Json> {
    auto self = weak.lock();
    if (self && !args.empty() && !jsonAsText(args[0]).empty()) {
      std::optional<std::string> stay;
      if (args.size() > 1) stay = jsonAsText(args[1]);
      spawnDetached(self->executor_, self->promptExternalLink(jsonAsText(args[0]), stay));
    }
    co_return Json();
  });
}

std::string LinkPolicy::buildExternalLinkInterceptorScript() const {
  const auto& settings = dns_.settings();
  std::string script(embedded::kExternalLinkInterceptor);
  replaceAll(script, "SITE_HOST_VALUE", dns_.targetHost());
  replaceAll(script, "PLAYER_HOST_VALUE",
             settings.companionHosts.empty() ? "" : toLower(settings.companionHosts.front()));
  replaceAll(script, "PLAYER_DOMAIN_VALUE", settings.playerSiteDomain);
  replaceAll(script, "PULL_MARKER_VALUE",
             settings.streamHostMarkers.empty() ? "" : settings.streamHostMarkers.front());
  return script;
}

asio::awaitable<void> LinkPolicy::injectExternalLinkInterceptor(
    std::shared_ptr<WebView> controller) {
  auto self = shared_from_this();
  if (!controller) co_return;
  std::string interceptor = buildExternalLinkInterceptorScript();
  co_await controller->evaluate(interceptor);
  std::string historySync(embedded::kHistorySync);
  co_await controller->evaluate(historySync);
}

}  // namespace kiv
