#include "alidns/webview_bound_host_loader.hpp"

#include <array>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_resource_loader.hpp"
#include "base/kiv_log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace {

constexpr auto kRepeatGuard = std::chrono::seconds(8);
// Longer than the guard: a URL loaded 10 seconds ago may be loaded again without force, yet still
// counts as recent.
constexpr auto kRecentWindow = std::chrono::milliseconds(30000);

bool endpointReady(DnsService& dns) {
  return dns.kivAccess.isSet() && dns.kivAccess.get()->isReady();
}

// The repeat guard: the same URL accepted less than 8 seconds ago.
bool loadedWithinGuard(const std::string& url) {
  // An empty optional never equals a string, so this is false until a first load has been
  // accepted.
  const auto& loads = mainDocumentLoads();
  return loads.lastMainDocUrl == url && loads.lastMainDocLoadedAt &&
         Clock::now() - *loads.lastMainDocLoadedAt < kRepeatGuard;
}

// Navigates with the browser's own user agent, the one its client hints agree
// with; true when the web view accepted it.
boost::asio::awaitable<bool> navigate(std::shared_ptr<WebView> controller, std::string url,
                                      std::string failureLine) {
  std::string failure;
  try {
    co_await controller->loadUrl(url);
    mainDocumentLoads() = {url, Clock::now()};
    co_return true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey(failureLine + failure);
  co_return false;
}

}  // namespace

WebViewBoundHostLoader::WebViewBoundHostLoader(std::shared_ptr<DnsService> dns)
    : dns_(std::move(dns)) {}

bool WebViewBoundHostLoader::shouldIntercept(const InterceptedRequest& request) const {
  auto parsed = Url::parse(request.url);
  if (!parsed || !dns_->kivAccess.isSet() || !dns_->kivAccess.get()->matchesHost(parsed->host))
    return false;
  return !isImageLikeRequest(request) && !_isHeavyStreamUrl(request.url);
}

// Judges by the path's ending alone. Playlists ending in .m3u8 are not in the table, so they still
// go through this loader.
bool WebViewBoundHostLoader::_isHeavyStreamUrl(const std::string& url) {
  static constexpr std::array kEndings{".ts", ".mp4", ".flv", ".m4s"};
  auto path = lowerPathOf(url);
  for (const char* ending : kEndings) {
    if (endsWith(path, ending)) return true;
  }
  return false;
}

std::string WebViewBoundHostLoader::_guessContentType(const std::string& url) {
  static constexpr TypeByEnding kTypes[] = {
      {".html", "text/html"}, {".htm", "text/html"},         {".js", "application/javascript"},
      {".css", "text/css"},   {".json", "application/json"}, {".svg", "image/svg+xml"}};
  return contentTypeByEnding(url, kTypes, "application/octet-stream");
}

bool WebViewBoundHostLoader::_mayRepair(const FetchedAnswer& answer) {
  if (answer.status < 200 || answer.status == 204 || answer.status == 304 ||
      (answer.status >= 300 && answer.status < 400) || toUpper(answer.method) == "HEAD")
    return false;
  if (_isMatchDetailApi(answer.url)) return true;
  std::optional<std::string> type;
  for (const auto& [name, value] : answer.headers) {
    if (toLower(name) == "content-type") type = trim(value.substr(0, value.find(';')));
  }
  return contains(toLower(type ? *type : _guessContentType(answer.url)), "json");
}

HeaderList WebViewBoundHostLoader::_responseHeaders(const HeaderList& headers) {
  HeaderList kept;
  for (const auto& [name, value] : headers) {
    auto lower = toLower(name);
    if (lower != "content-encoding" && lower != "content-length" && lower != "transfer-encoding")
      kept.emplace_back(name, value);
  }
  return kept;
}

boost::asio::awaitable<std::optional<CustomResponse>> WebViewBoundHostLoader::review(
    FetchedAnswer answer, WebView::BodyReader readBody) const {
  if (!_mayRepair(answer)) co_return std::nullopt;
  auto body = co_await readBody();
  if (!body) co_return std::nullopt;
  auto text = decodeUtf8Lenient(*body);
  auto repaired = _normalizeApiBody(answer.url, text);
  // Untouched, the site's own bytes go on as Chromium has them.
  if (repaired == text) co_return std::nullopt;
  // Under the site's own headers alone: where it named no type, the page sees none.
  co_return CustomResponse{
      answer.status, answer.reason, "", "", _responseHeaders(answer.headers), std::move(repaired)};
}

MainDocumentLoads& mainDocumentLoads() {
  static MainDocumentLoads loads;
  return loads;
}

boost::asio::awaitable<void> loadMainDocument(DnsService& dns, std::shared_ptr<WebView> controller,
                                              std::optional<std::string> url, bool force) {
  if (!controller) co_return;
  if (dns.fixedSiteMode) {
    co_await loadDirectMainDocument(dns, std::move(controller), force, std::move(url));
  } else {
    co_await loadBoundMainDocument(dns, std::move(controller), force, std::move(url));
  }
}

boost::asio::awaitable<void> loadBoundMainDocument(DnsService& dns,
                                                   std::shared_ptr<WebView> controller, bool force,
                                                   std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty() || !endpointReady(dns)) co_return;
  if (!force && loadedWithinGuard(loadUrl)) co_return;
  kivLogKey("[kiv-webview] load main doc: " + loadUrl);
  co_await loadBoundMainDocumentViaUrl(dns, std::move(controller), loadUrl);
}

boost::asio::awaitable<void> loadBoundMainDocumentViaUrl(DnsService& dns,
                                                         std::shared_ptr<WebView> controller,
                                                         std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty() || !endpointReady(dns)) co_return;
  kivLogKey("[kiv-webview] load main doc (url): " + loadUrl);
  std::string failureLine = "[kiv-webview] main doc url load failed: ";
  co_await navigate(std::move(controller), loadUrl, failureLine);
}

boost::asio::awaitable<void> loadDirectMainDocument(DnsService& dns,
                                                    std::shared_ptr<WebView> controller, bool force,
                                                    std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty()) co_return;
  if (!force && loadedWithinGuard(loadUrl)) co_return;
  kivLogKey("[kiv-debug] load direct: " + loadUrl);
  std::string failureLine = "[kiv-debug] direct load failed: ";
  co_await navigate(std::move(controller), loadUrl, failureLine);
}

// Just the last accepted load is kept: after loading A and then B, this is false for A even if A
// was loaded 5 seconds ago.
bool mainDocLoadedRecently(const std::string& url) {
  const auto& loads = mainDocumentLoads();
  return loads.lastMainDocUrl == url && loads.lastMainDocLoadedAt &&
         Clock::now() - *loads.lastMainDocLoadedAt < kRecentWindow;
}

}  // namespace kiv
