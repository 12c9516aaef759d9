#include "alidns/webview_bound_host_loader.hpp"

#include <array>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/kiv_log.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_resource_loader.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace {

constexpr auto kRepeatGuard = std::chrono::seconds(8);
constexpr auto kRecentWindow = std::chrono::milliseconds(30000);

bool endpointReady(DnsService& dns) {
  return dns.kivAccess.isSet() && dns.kivAccess.get()->isReady();
}

// The repeat guard: the same URL accepted less than 8 seconds ago.
bool loadedWithinGuard(const std::string& url) {
  const auto& loads = mainDocumentLoads();
  return loads.lastMainDocUrl == url && loads.lastMainDocLoadedAt &&
         Clock::now() - *loads.lastMainDocLoadedAt < kRepeatGuard;
}

// Navigates with the desktop user agent; true when the web view accepted it.
boost::asio::awaitable<bool> navigate(std::shared_ptr<ChromiumWebView> controller, std::string url,
                                      std::string failureLine) {
  std::string failure;
  try {
    HeaderList headers{{"User-Agent", kMainDocumentUserAgent}};
    co_await controller->loadUrl(url, std::move(headers));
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

HeaderList WebViewBoundHostLoader::_forwardHeaders(const HeaderList& headers) const {
  return forwardedHeadersWithReferer(headers, dns_->targetUrl());
}

boost::asio::awaitable<std::optional<CustomResponse>> WebViewBoundHostLoader::load(
    InterceptedRequest request) const {
  if (!shouldIntercept(request)) co_return std::nullopt;
  if (request.bodyWithheld) {
    kivLogKey("[kiv-webview] body not readable, left to the web view: " + request.url);
    co_return std::nullopt;
  }
  auto method = request.method.empty() ? std::string("GET") : toUpper(request.method);
  HttpRequest upstream;
  upstream.method = method;
  upstream.url = request.url;
  upstream.headers = _forwardHeaders(request.headers);
  upstream.body = request.body.value_or(std::string());
  // A redirect goes back to the web view, which follows it as a browser does: the
  // page sees where it ends up and the cookies set on the way, and each hop is
  // asked of the loaders again.
  upstream.followRedirects = false;
  upstream.timeout = kReceiveTimeout;
  auto result = co_await dns_->aliDnsHttp.get()->send(std::move(upstream));
  std::string failure = result.error;
  if (result.ok()) {
    try {
      co_return answerOf(request.url, std::move(*result.response));
    } catch (const std::exception& e) {
      failure = e.what();
    }
  }
  kivLogKey("[kiv-webview] bound load failed " + request.url + ": " + failure);
  // Once the site may have seen a request that can change its state, the web
  // view must not send it again; a GET or HEAD is harmless twice, and Chromium
  // tries it itself.
  if (result.requestWritten && method != "GET" && method != "HEAD")
    co_return failureAfterSending(failure);
  co_return std::nullopt;
}

CustomResponse WebViewBoundHostLoader::answerOf(const std::string& url, HttpResponse response) {
  if (response.status > 599) {
    throw std::runtime_error("HTTP status " + std::to_string(response.status));
  }
  auto header = response.header("content-type");
  auto mime = header ? trim(header->substr(0, header->find(';'))) : _guessContentType(url);
  if (contains(mime, "json") || _isMatchDetailApi(url)) {
    auto text = decodeUtf8Lenient(response.body);
    auto repaired = _normalizeApiBody(url, text);
    if (repaired != text) response.body = std::move(repaired);
  }
  return CustomResponse{response.status == 0 ? 200u : response.status,
                        response.reason.empty() ? std::string("OK") : response.reason,
                        mime,
                        "utf-8",
                        _responseHeaders(response),
                        std::move(response.body)};
}

MainDocumentLoads& mainDocumentLoads() {
  static MainDocumentLoads loads;
  return loads;
}

boost::asio::awaitable<void> loadMainDocument(DnsService& dns,
                                              std::shared_ptr<ChromiumWebView> controller,
                                              std::optional<std::string> url, bool force) {
  if (!controller) co_return;
  if (dns.fixedSiteMode) {
    co_await loadDirectMainDocument(dns, std::move(controller), force, std::move(url));
  } else {
    co_await loadBoundMainDocument(dns, std::move(controller), force, std::move(url));
  }
}

boost::asio::awaitable<void> loadBoundMainDocument(DnsService& dns,
                                                   std::shared_ptr<ChromiumWebView> controller,
                                                   bool force, std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty() || !endpointReady(dns)) co_return;
  if (!force && loadedWithinGuard(loadUrl)) co_return;
  kivLogKey("[kiv-webview] load main doc: " + loadUrl);
  co_await loadBoundMainDocumentViaUrl(dns, std::move(controller), loadUrl);
}

boost::asio::awaitable<void> loadBoundMainDocumentViaUrl(
    DnsService& dns, std::shared_ptr<ChromiumWebView> controller, std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty() || !endpointReady(dns)) co_return;
  kivLogKey("[kiv-webview] load main doc (url): " + loadUrl);
  std::string failureLine = "[kiv-webview] main doc url load failed: ";
  co_await navigate(std::move(controller), loadUrl, failureLine);
}

boost::asio::awaitable<void> loadDirectMainDocument(DnsService& dns,
                                                    std::shared_ptr<ChromiumWebView> controller,
                                                    bool force, std::optional<std::string> url) {
  auto loadUrl = dns.mainDocumentLoadUrl(url);
  if (loadUrl.empty()) co_return;
  if (!force && loadedWithinGuard(loadUrl)) co_return;
  kivLogKey("[kiv-debug] load direct: " + loadUrl);
  std::string failureLine = "[kiv-debug] direct load failed: ";
  co_await navigate(std::move(controller), loadUrl, failureLine);
}

bool mainDocLoadedRecently(const std::string& url) {
  const auto& loads = mainDocumentLoads();
  return loads.lastMainDocUrl == url && loads.lastMainDocLoadedAt &&
         Clock::now() - *loads.lastMainDocLoadedAt < kRecentWindow;
}

}  // namespace kiv
