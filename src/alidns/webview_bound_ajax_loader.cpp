#include "alidns/webview_bound_ajax_loader.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/webview_api_normalize.hpp"
#include "alidns/webview_cookie_header.hpp"
#include "base/clock.hpp"
#include "base/json.hpp"
#include "base/kiv_log.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "page_scripts.hpp"

namespace kiv {
namespace {

// Other 3xx statuses, such as 304, are handed back as ordinary answers.
constexpr std::array kRedirectStatuses{301u, 302u, 303u, 307u, 308u};

bool isRedirect(unsigned status) {
  return std::find(kRedirectStatuses.begin(), kRedirectStatuses.end(), status) !=
         kRedirectStatuses.end();
}

// A URL that does not parse or has no host matches nothing, so callers treat it as cross-origin.
bool sameOrigin(const std::string& a, const std::string& b) {
  auto left = Url::parse(a);
  auto right = Url::parse(b);
  return left && right && !left->host.empty() && left->scheme == right->scheme &&
         left->host == right->host && left->effectivePort() == right->effectivePort();
}

// The request for the next hop of a redirect, as browsers make it: a 303, and
// a 301 or 302 after a POST, become a GET without a body; the page's
// credentials for one origin are not handed to another.
std::optional<HttpRequest> redirected(HttpRequest request, const HttpResponse& response) {
  auto location = response.header("Location");
  auto from = Url::parse(request.url);
  auto next = location && from ? from->resolve(*location) : std::nullopt;
  if (!next || (next->scheme != "http" && next->scheme != "https")) return std::nullopt;
  bool toGet = (response.status == 303 && request.method != "HEAD") ||
               ((response.status == 301 || response.status == 302) && request.method == "POST");
  if (toGet) {
    request.method = "GET";
    request.body.clear();
    std::erase_if(request.headers,
                  [](const auto& header) { return toLower(header.first) == "content-type"; });
  }
  if (next->origin() != from->origin()) {
    std::erase_if(request.headers,
                  [](const auto& header) { return toLower(header.first) == "authorization"; });
  }
  request.url = next->toString();
  return request;
}

bool sendsNoBody(const std::string& method) {
  return method == "GET" || method == "HEAD";
}

// Headers a page cannot set: the browser drops them from its calls and sends its own.
bool isForbiddenRequestHeader(const std::string& name) {
  static const std::set<std::string> forbidden = {"accept-charset",
                                                  "accept-encoding",
                                                  "access-control-request-headers",
                                                  "access-control-request-method",
                                                  "connection",
                                                  "content-length",
                                                  "cookie",
                                                  "cookie2",
                                                  "date",
                                                  "dnt",
                                                  "expect",
                                                  "host",
                                                  "keep-alive",
                                                  "origin",
                                                  "referer",
                                                  "set-cookie",
                                                  "te",
                                                  "trailer",
                                                  "transfer-encoding",
                                                  "upgrade",
                                                  "via"};
  auto lower = toLower(name);
  return forbidden.count(lower) > 0 || startsWith(lower, "proxy-") || startsWith(lower, "sec-");
}

// Since Cookie, Referer and Origin are removed here, the callers can append their own without
// sending a header twice.
HeaderList pageSettableHeaders(HeaderList headers) {
  std::erase_if(headers, [](const auto& header) { return isForbiddenRequestHeader(header.first); });
  return headers;
}

// Chat API calls are worth a line in the log when they succeed.
void logImSuccess(const std::string& boundUrl, const std::string& prefix,
                  const std::string& suffix) {
  auto parsed = Url::parse(boundUrl);
  if (parsed && startsWith(toLower(parsed->path), "/im-api/"))
    kivLogKey(prefix + parsed->path + suffix);
}

}  // namespace

// One malformed entry does not spoil the rest, and the order and any repeated names are kept.
HeaderList headerPairs(const Json& pairs) {
  HeaderList headers;
  if (!pairs.is_array()) return headers;
  for (const auto& pair : pairs) {
    if (pair.is_array() && pair.size() == 2 && pair[0].is_string() && pair[1].is_string()) {
      headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  return headers;
}

bool _isApiPath(const std::string& path) {
  static constexpr std::array kPrefixes{"/prod-api/", "/im-api/", "/com-api/",  "/jim-api/",
                                        "/api/",      "/web/",    "/rest_post", "/rest_get"};
  auto lower = toLower(path);
  for (const char* prefix : kPrefixes) {
    if (startsWith(lower, prefix)) return true;
  }
  return false;
}

bool _isStaticAssetPath(const std::string& path) {
  static constexpr std::array kEndings{".js",  ".css", ".png",  ".jpg",   ".jpeg", ".gif",  ".webp",
                                       ".svg", ".ico", ".woff", ".woff2", ".ttf",  ".m3u8", ".mp4"};
  auto lower = toLower(path);
  for (const char* ending : kEndings) {
    if (endsWith(lower, ending)) return true;
  }
  return false;
}

// The names are matched exactly, so "Omit" also falls to the default.
Credentials credentialsNamed(std::string_view name) {
  if (name == "omit") return Credentials::omit;
  if (name == "include") return Credentials::include;
  return Credentials::sameOrigin;
}

// Looks at the first character after white space and does not parse, so cut-off JSON counts as
// well. The result only chooses the media type of the data URL.
bool _isJsonBody(const std::string& text) {
  auto start = text.find_first_not_of(" \t\r\n\f\v");
  return start != std::string::npos && (text[start] == '{' || text[start] == '[');
}

bool isTextAnswer(const std::string& contentType, const std::string& decoded,
                  const std::string& body) {
  auto type = toLower(contentType);
  bool textType = type.empty() || startsWith(type, "text/") || contains(type, "json") ||
                  contains(type, "javascript") || contains(type, "xml") ||
                  contains(type, "x-www-form-urlencoded");
  return textType && decoded == body;  // text the UTF-8 decoding leaves as it was
}

std::string _dataUrlType(const std::string& contentType) {
  auto lower = toLower(contentType);
  auto mime = trim(std::string_view(contentType).substr(0, lower.find(';')));
  if (mime.empty()) return "application/octet-stream";
  // The charset stays, so that the page's XHR decodes the text as the site wrote it.
  auto at = lower.find("charset=");
  if (at == std::string::npos) return mime;
  auto value = std::string(contentType.substr(at + 8));
  value = trim(value.substr(0, value.find(';')));
  std::erase(value, '"');
  return value.empty() ? mime : mime + ";charset=" + value;
}

std::string _dataUrl(const std::string& text, bool isJson) {
  std::string type = isJson ? "application/json" : "text/plain";
  // The length is taken before encoding and the limit is inclusive: 4096 UTF-16 units go
  // percent-encoded, 4097 go as Base64. Percent-encoding can triple a byte, where Base64 turns
  // three bytes into four characters.
  if (utf16Length(text) <= WebViewBoundAjaxLoader::kPlainDataUrlLimit) {
    return "data:" + type + ";charset=utf-8," + encodeUriComponent(text);
  }
  return "data:" + type + ";base64," + encodeBase64(text);
}

Json boundFetchReply(const ApiAnswer& answer) {
  if (!answer.answered()) return Json{{"failed", true}};
  if (answer.bytes)
    return Json{{"status", answer.status},
                {"base64", encodeBase64(*answer.bytes)},
                {"type", answer.contentType}};
  if (answer.text.empty()) return Json{{"status", answer.status}, {"body", ""}};
  // The page's error handling reads the status: only a 200 goes as bare text.
  if (answer.status != 200)
    return Json{{"status", answer.status}, {"body", answer.text}, {"type", answer.contentType}};
  return answer.text;
}

std::string apiFetchPatchScript(const std::vector<std::string>& streamHostMarkers) {
  Json markers = Json::array();
  for (std::size_t i = 0; i < 2 && i < streamHostMarkers.size(); ++i)
    markers.push_back(streamHostMarkers[i]);
  return fillPlaceholders(embedded::kApiFetchPatch,
                          {{"STREAM_MARKERS_VALUE", toJsonText(markers)}});
}

WebViewBoundAjaxLoader::WebViewBoundAjaxLoader(std::shared_ptr<DnsService> dns)
    : dns_(std::move(dns)) {}

std::optional<std::string> WebViewBoundAjaxLoader::_resolveBoundUrl(const std::string& url) const {
  if (startsWith(url, "data:")) return std::nullopt;
  auto parsed = Url::parse(url);
  if (!parsed) return std::nullopt;
  if (parsed->host.empty()) {
    if (!startsWith(url, "/") || !_isApiPath(parsed->path) || _isStaticAssetPath(parsed->path))
      return std::nullopt;
    auto target = Url::parse(dns_->targetUrl());
    if (!target || target->host.empty()) return std::nullopt;
    target->path = parsed->path;
    if (parsed->hasQuery) {
      target->query = parsed->query;
      target->hasQuery = true;
    }
    return target->toString();
  }
  if (!dns_->kivAccess.isSet() || !dns_->kivAccess.get()->matchesHost(parsed->host))
    return std::nullopt;
  if (_isStaticAssetPath(parsed->path)) return std::nullopt;
  if (_isApiPath(parsed->path) || contains(parsed->path, "/api/")) return url;
  return std::nullopt;
}

bool WebViewBoundAjaxLoader::_isStreamMediaUrl(const std::string& url) const {
  static constexpr std::array kEndings{".flv", ".m3u8", ".ts", ".m4s"};
  if (startsWith(toLower(url), "data:")) return false;
  auto parsed = Url::parse(url);
  if (!parsed || parsed->host.empty() || (parsed->scheme != "http" && parsed->scheme != "https"))
    return false;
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
  // The cookies are the web view's, the Referer the site's.
  HeaderList headers = pageSettableHeaders(request.headers);
  if (!headerOf(headers, "Accept")) headers.emplace_back("Accept", kApiAccept);
  headers.emplace_back("Referer", dns_->targetUrl());
  // XHR labels a text body it sends without a type of the page's.
  auto method = toUpper(request.method);
  if (request.body && !sendsNoBody(method) && !headerOf(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "text/plain;charset=UTF-8");
  }
  if (auto origin = _originHeader(request.url, method, request.pageOrigin))
    headers.emplace_back("Origin", *origin);
  return headers;
}

std::optional<std::string> WebViewBoundAjaxLoader::_originHeader(
    const std::string& url, const std::string& method, const std::string& pageOrigin) const {
  auto origin = pageOrigin.empty() ? dns_->targetUrl() : pageOrigin;
  if (sendsNoBody(toUpper(method)) && sameOrigin(url, origin)) return std::nullopt;
  auto parsed = Url::parse(origin);
  if (!parsed || parsed->host.empty()) return std::nullopt;
  return parsed->origin();
}

bool WebViewBoundAjaxLoader::_sendsCookies(const std::string& url, Credentials credentials,
                                           const std::string& pageOrigin) const {
  // The two explicit modes are settled without looking at the URL; only the default mode compares
  // origins.
  if (credentials == Credentials::omit) return false;
  if (credentials == Credentials::include) return true;
  return sameOrigin(url, pageOrigin.empty() ? dns_->targetUrl() : pageOrigin);
}

// Redirects are followed here rather than by the client, so that every hop
// carries and stores the cookies of its own URL.
boost::asio::awaitable<ApiAnswer> WebViewBoundAjaxLoader::_fetchText(
    std::string url, std::optional<std::string> body, HeaderList headers, std::string method,
    Credentials credentials, std::string pageOrigin) const {
  HttpRequest request;
  request.method = toUpper(method);
  request.url = url;
  request.headers = std::move(headers);
  request.body = body.value_or("");
  request.followRedirects = false;
  ApiAnswer answer;
  std::string failure;
  try {
    for (int hop = 0;; ++hop) {
      HttpRequest attempt = request;
      // As the page's own call would go: its browser's identity, and where this hop stands to the
      // page.
      auto page = pageOrigin.empty() ? dns_->targetUrl() : pageOrigin;
      FetchMetadata fetch{BrowserIdentity::siteRelation(request.url, page), "cors", "empty"};
      attempt.headers = BrowserIdentity::instance().completed(std::move(attempt.headers), fetch);
      // Each hop may be silent for the receive time-out; one that keeps moving is never cut.
      attempt.timeout = kReceiveTimeout;
      // No co_await inside a conditional expression or on temporaries: GCC 12
      // miscompiles both.
      // Cookies are decided for each hop's own URL, as the page's credentials mode says.
      bool withCookies = _sendsCookies(request.url, credentials, pageOrigin);
      std::optional<std::string> cookie;
      if (withCookies) cookie = co_await webViewCookieHeader(request.url);
      if (cookie) attempt.headers.emplace_back("Cookie", *cookie);
      auto result = co_await dns_->aliDnsHttp.get()->send(std::move(attempt));
      answer.requestWritten = answer.requestWritten || result.requestWritten;
      if (!result.ok()) throw std::runtime_error(result.error);
      auto& response = *result.response;
      if (withCookies) co_await storeWebViewCookies(request.url, response.headers);
      if (response.status > 599) {
        throw std::runtime_error("HTTP status " + std::to_string(response.status));
      }
      if (isRedirect(response.status) && hop < request.maxRedirects) {
        if (auto next = redirected(request, response)) {
          request = std::move(*next);
          continue;
        }
      }
      answer.status = response.status;
      answer.contentType = response.header("content-type").value_or("");
      answer.text = decodeUtf8Lenient(response.body);
      if (!isTextAnswer(answer.contentType, answer.text, response.body)) {
        answer.text.clear();
        answer.bytes = std::move(response.body);
      }
      co_return answer;
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  kivLogKey("[kiv-webview] api proxy failed " + url + ": " + failure);
  co_return answer;
}

boost::asio::awaitable<std::optional<ApiAnswer>> WebViewBoundAjaxLoader::proxyBoundFetch(
    std::string url, std::string method, std::optional<std::string> body, Credentials credentials,
    std::string pageOrigin, HeaderList pageHeaders) const {
  if (dns_->fixedSiteMode) co_return std::nullopt;
  auto bound = _resolveBoundUrl(url);
  if (!bound) co_return std::nullopt;
  method = toUpper(method);
  // What the page's call carries (its Authorization, its own headers) goes along.
  HeaderList headers = pageSettableHeaders(std::move(pageHeaders));
  if (!headerOf(headers, "Accept")) headers.emplace_back("Accept", kApiAccept);
  headers.emplace_back("Referer", dns_->targetUrl());
  bool hasBody = body && !body->empty();
  if (method != "GET" && hasBody && !headerOf(headers, "Content-Type")) {
    headers.emplace_back("Content-Type", "application/json;charset=UTF-8");
  }
  if (auto origin = _originHeader(*bound, method, pageOrigin))
    headers.emplace_back("Origin", *origin);
  if (method == "GET") body.reset();
  auto answer =
      co_await _fetchText(*bound, body, std::move(headers), method, credentials, pageOrigin);
  if (answer.neverSent()) co_return std::nullopt;
  if (!answer.answered()) co_return answer;
  if (!answer.text.empty()) answer.text = _normalizeApiBody(*bound, answer.text);
  logImSuccess(*bound, "[kiv-im] api ok ", "");
  co_return answer;
}

boost::asio::awaitable<std::optional<AjaxRequest>> WebViewBoundAjaxLoader::interceptAjax(
    AjaxRequest request) const {
  if (dns_->fixedSiteMode || request.url.empty()) co_return request;
  if (_isStreamMediaUrl(request.url)) co_return std::nullopt;
  auto bound = _resolveBoundUrl(request.url);
  if (!bound) co_return request;
  auto method = request.method.empty() ? std::string("GET") : request.method;
  auto headers = _ajaxHeaders(request);
  auto answer = co_await _fetchText(*bound, request.body, std::move(headers), method,
                                    request.credentials, request.pageOrigin);
  if (answer.neverSent()) co_return request;
  if (!answer.answered()) {
    request.url = kFailedRequestUrl;
    co_return request;
  }
  if (answer.bytes) {
    // Bytes go to the page as bytes, under the site's own type.
    request.url =
        "data:" + _dataUrlType(answer.contentType) + ";base64," + encodeBase64(*answer.bytes);
    co_return request;
  }
  auto normalized = answer.text.empty() ? answer.text : _normalizeApiBody(*bound, answer.text);
  logImSuccess(*bound, "[kiv-im] xhr ok ", " " + method);
  request.url = _dataUrl(normalized, _isJsonBody(normalized));
  co_return request;
}

}  // namespace kiv
