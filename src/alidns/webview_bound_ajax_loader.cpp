#include "alidns/webview_bound_ajax_loader.hpp"

#include <array>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/kiv_log.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "page_scripts.hpp"

namespace kiv {
namespace {


bool hasHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (header.first == name) return true;
  }
  return false;
}

// Chat API calls are worth a line in the log when they succeed.
void logImSuccess(const std::string& boundUrl, const std::string& prefix, const std::string& suffix) {
  auto parsed = Url::parse(boundUrl);
  if (parsed && startsWith(toLower(parsed->path), "/im-api/")) kivLogKey(prefix + parsed->path + suffix);
}

}  // namespace

bool _isApiPath(const std::string& path) {
  static constexpr std::array kPrefixes{"/prod-api/", "/im-api/", "/com-api/", "/jim-api/",
                                        "/api/",      "/web/",    "/rest_post", "/rest_get"};
  auto lower = toLower(path);
  for (const char* prefix : kPrefixes) {
    if (startsWith(lower, prefix)) return true;
  }
  return false;
}

bool _isStaticAssetPath(const std::string& path) {
  static constexpr std::array kEndings{".js",  ".css", ".png", ".jpg",  ".jpeg", ".gif", ".webp",
                                       ".svg", ".ico", ".woff", ".woff2", ".ttf", ".m3u8", ".mp4"};
  auto lower = toLower(path);
  for (const char* ending : kEndings) {
    if (endsWith(lower, ending)) return true;
  }
  return false;
}

bool _isJsonBody(const std::string& text) {
  auto start = text.find_first_not_of(" \t\r\n\f\v");
  return start != std::string::npos && (text[start] == '{' || text[start] == '[');
}

std::string _dataUrl(const std::string& text, bool isJson) {
  std::string type = isJson ? "application/json" : "text/plain";
  if (utf16Length(text) <= WebViewBoundAjaxLoader::kPlainDataUrlLimit) {
    return "data:" + type + ";charset=utf-8," + encodeUriComponent(text);
  }
  return "data:" + type + ";base64," + encodeBase64(text);
}

std::string apiFetchPatchScript(const std::vector<std::string>& streamHostMarkers) {
  Json markers = Json::array();
  for (std::size_t i = 0; i < 2 && i < streamHostMarkers.size(); ++i) markers.push_back(streamHostMarkers[i]);
  return fillPlaceholders(embedded::kApiFetchPatch, {{"STREAM_MARKERS_VALUE", toJsonText(markers)}});
}

WebViewBoundAjaxLoader::WebViewBoundAjaxLoader(std::shared_ptr<DnsService> dns) : dns_(std::move(dns)) {}

std::optional<std::string> WebViewBoundAjaxLoader::_resolveBoundUrl(const std::string& url) const {
  if (startsWith(url, "data:")) return std::nullopt;
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  if (parsed->host.empty()) {
    if (!startsWith(url, "/") || !_isApiPath(parsed->path) || _isStaticAssetPath(parsed->path)) return std::nullopt;
    auto target = Url::parse(dns_->targetUrl());
    if (!target || target->host.empty()) return std::nullopt;
    target->path = parsed->path;
    if (parsed->hasQuery) {
      target->query = parsed->query;
      target->hasQuery = true;
    }
    return target->toString();
  }
  if (!dns_->kivAccess.isSet() || !dns_->kivAccess.get()->matchesHost(parsed->host)) return std::nullopt;
  if (_isStaticAssetPath(parsed->path)) return std::nullopt;
  if (_isApiPath(parsed->path) || contains(parsed->path, "/api/")) return url;
  return std::nullopt;
}

bool WebViewBoundAjaxLoader::_isStreamMediaUrl(const std::string& url) const {
  static constexpr std::array kEndings{".flv", ".m3u8", ".ts", ".m4s"};
  if (startsWith(toLower(url), "data:")) return false;
  auto parsed = Url::parse(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  auto path = toLower(parsed->path);
  for (const char* ending : kEndings) {
    if (endsWith(path, ending)) return true;
  }
  if (contains(path, "/live/") || contains(parsed->host, "pull.")) return true;
  for (const auto& marker : dns_->settings().streamHostMarkers) {
    if (!marker.empty() && contains(parsed->host, toLower(marker))) return true;
  }
  return false;
}

HeaderList WebViewBoundAjaxLoader::_ajaxHeaders(const AjaxRequest& request) const {
  HeaderList headers = request.headers;
  if (!hasHeader(headers, "Accept")) headers.emplace_back("Accept", kApiAccept);
  if (!hasHeader(headers, "Referer")) headers.emplace_back("Referer", dns_->targetUrl());
  return headers;
}

boost::asio::awaitable<std::optional<std::string>> WebViewBoundAjaxLoader::_fetchText(
    std::string url, std::optional<std::string> body, HeaderList headers, std::string method) const {
  HttpRequest request;
  request.method = toUpper(method);
  request.url = url;
  request.headers = std::move(headers);
  request.body = body.value_or("");
  request.timeout = kReceiveTimeout;
  std::string failure;
  try {
    auto result = co_await dns_->aliDnsHttp.get()->send(std::move(request));
    if (!result.ok()) throw std::runtime_error(result.error);
    if (result.response->status > 599) {
      throw std::runtime_error("HTTP status " + std::to_string(result.response->status));
    }
    if (result.response->body.empty()) co_return std::nullopt;
    co_return decodeUtf8Lenient(result.response->body);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv-webview] api proxy failed " + url + ": " + failure);
  co_return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> WebViewBoundAjaxLoader::proxyBoundFetch(
    std::string url, std::string method, std::optional<std::string> body) const {
  if (dns_->fixedSiteMode) co_return std::nullopt;
  auto bound = _resolveBoundUrl(url);
  if (!bound) co_return std::nullopt;
  method = toUpper(method);
  HeaderList headers{{"Accept", kApiAccept}, {"Referer", dns_->targetUrl()}};
  bool hasBody = body && !body->empty();
  if (method != "GET" && hasBody) headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
  if (method == "GET") body.reset();
  auto text = co_await _fetchText(*bound, body, std::move(headers), method);
  if (!text) co_return std::nullopt;
  auto normalized = _normalizeApiBody(*bound, *text);
  logImSuccess(*bound, "[kiv-im] api ok ", "");
  co_return normalized;
}

boost::asio::awaitable<std::optional<AjaxRequest>> WebViewBoundAjaxLoader::interceptAjax(AjaxRequest request) const {
  if (dns_->fixedSiteMode || request.url.empty()) co_return request;
  if (_isStreamMediaUrl(request.url)) co_return std::nullopt;
  auto bound = _resolveBoundUrl(request.url);
  if (!bound) co_return request;
  auto method = request.method.empty() ? std::string("GET") : request.method;
  auto headers = _ajaxHeaders(request);
  auto text = co_await _fetchText(*bound, request.body, std::move(headers), method);
  if (!text) co_return request;
  auto normalized = _normalizeApiBody(*bound, *text);
  logImSuccess(*bound, "[kiv-im] xhr ok ", " " + method);
  request.url = _dataUrl(normalized, _isJsonBody(normalized));
  co_return request;
}

}  // namespace kiv
