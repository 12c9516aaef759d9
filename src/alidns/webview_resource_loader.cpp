#include "alidns/webview_resource_loader.hpp"

#include <algorithm>
#include <array>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/webview_image_debug.hpp"
#include "base/clock.hpp"
#include "base/text.hpp"
#include "base/url.hpp"

namespace kiv {
namespace {

constexpr auto kFetchTimeout = std::chrono::seconds(15);

template <std::size_t N>
bool endsWithAny(const std::string& text, const std::array<const char*, N>& endings) {
  for (const char* ending : endings) {
    if (endsWith(text, ending)) return true;
  }
  return false;
}

template <std::size_t N>
bool containsAny(const std::string& text, const std::array<const char*, N>& parts) {
  for (const char* part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

WebViewImageDebug& _imgDebug() { return WebViewImageDebug::instance(); }

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The one content type of the answer; two differing ones make the answer unusable.
std::optional<std::string> singleContentType(const HttpResponse& response) {
  std::optional<std::string> found;
  for (const auto& [name, value] : response.headers) {
    if (toLower(name) != "content-type") continue;
    if (found) throw std::runtime_error("more than one content-type header");
    found = value;
  }
  return found;
}

}  // namespace

std::string upgradeHttpToHttps(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != "http") return url;
  parsed->scheme = "https";
  return parsed->toString();
}

bool _looksLikeImageRequest(const std::string& url) {
  static constexpr std::array kEndings{".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".ico", ".bmp", ".avif"};
  static constexpr std::array kFragments{"/img/",    "/image/",   "/images/",  "/photo/",  "/avatar/",
                                         "/logo/",   "/icon/",    "/icons/",   "/qrcode",  "/qr-code",
                                         "/qr_code", "/upload/",  "/static/",  "/assets/", "/cdn/",
                                         "/banner",  "/entry",    "/sponsor",  "/thumb",   "/pic/"};
  static constexpr std::array kQueryParts{"format=png", "format=jpg", "format=webp", "image="};
  auto parsed = Url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  auto path = toLower(parsed->path);
  return endsWithAny(path, kEndings) || containsAny(path, kFragments) ||
         containsAny(toLower(parsed->query), kQueryParts);
}

HeaderList _responseHeaders(const HttpResponse& response) {
  HeaderList headers;
  for (const auto& [name, value] : response.headers) {
    bool seen = false;
    for (const auto& kept : headers) seen = seen || kept.first == name;
    if (!seen) headers.emplace_back(name, value);
  }
  return headers;
}

std::string contentTypeByEnding(const std::string& url, std::span<const TypeByEnding> table, const char* fallback) {
  auto path = lowerPathOf(url);
  for (const auto& [ending, type] : table) {
    if (endsWith(path, ending)) return type;
  }
  return fallback;
}

HeaderList keptHeadersWithReferer(const HeaderList& headers, std::span<const char* const> kept,
                                  const std::string& referer) {
  HeaderList out;
  bool hasReferer = false;
  for (const auto& [name, value] : headers) {
    auto lower = toLower(name);
    if (std::none_of(kept.begin(), kept.end(), [&](const char* keep) { return lower == keep; })) continue;
    out.emplace_back(name, value);
    hasReferer = hasReferer || name == "Referer";
  }
  if (!hasReferer) out.emplace_back("Referer", referer);
  return out;
}

WebViewDohResourceLoader::WebViewDohResourceLoader(std::shared_ptr<DnsService> dns) : dns_(std::move(dns)) {}

bool WebViewDohResourceLoader::shouldIntercept(const InterceptedRequest& request) const {
  if (request.isMainFrame) return false;
  auto method = request.method.empty() ? std::string("GET") : toUpper(request.method);
  if (method != "GET" && method != "HEAD") return false;
  return !_isStreamUrl(request.url) && _looksLikeImageRequest(request.url);
}

bool WebViewDohResourceLoader::_isStreamUrl(const std::string& url) {
  static constexpr std::array kEndings{".m3u8", ".mp4", ".ts", ".flv", ".m4s", ".mpd", ".aac", ".mp3"};
  static constexpr std::array kParts{"/live/", "/stream/", "/hls/", "/pull/"};
  if (!Url::parse(url)) return false;
  auto path = lowerPathOf(url);
  return endsWithAny(path, kEndings) || containsAny(path, kParts);
}

std::string WebViewDohResourceLoader::_guessContentType(const std::string& url) {
  static constexpr TypeByEnding kTypes[] = {{".png", "image/png"},   {".jpg", "image/jpeg"},
                                            {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
                                            {".webp", "image/webp"}, {".svg", "image/svg+xml"},
                                            {".ico", "image/x-icon"}};
  return contentTypeByEnding(url, kTypes, "image/jpeg");
}

HeaderList WebViewDohResourceLoader::_buildRequestHeaders(const HeaderList& headers) const {
  static constexpr const char* kKept[] = {"cookie", "referer", "user-agent", "accept", "accept-language"};
  return keptHeadersWithReferer(headers, kKept, dns_->targetUrl());
}

void WebViewDohResourceLoader::_putCache(const std::string& url, std::shared_ptr<const CustomResponse> response) {
  if (auto found = _cache.find(url); found != _cache.end()) {
    found->second.response = std::move(response);
  } else {
    order_.push_back(url);
    _cache.emplace(url, Entry{std::move(response), std::prev(order_.end())});
  }
  while (_cache.size() > _maxCacheEntries) {
    _cache.erase(order_.front());
    order_.pop_front();
  }
}

// A hit makes the requested URL the newest entry, also when it was found under its https form.
std::shared_ptr<const CustomResponse> WebViewDohResourceLoader::takeFromCache(const std::string& requested,
                                                                              const std::string& fetched) {
  auto found = _cache.find(requested);
  if (found == _cache.end() && fetched != requested) found = _cache.find(fetched);
  if (found == _cache.end()) return nullptr;
  auto response = found->second.response;
  if (auto own = _cache.find(requested); own != _cache.end()) {
    order_.erase(own->second.position);
    _cache.erase(own);
  }
  _putCache(requested, response);
  return response;
}

boost::asio::awaitable<std::optional<CustomResponse>> WebViewDohResourceLoader::load(InterceptedRequest request) {
  if (!shouldIntercept(request)) co_return std::nullopt;
  auto requested = request.url;
  auto fetched = upgradeHttpToHttps(requested);
  if (auto hit = takeFromCache(requested, fetched)) {
    _imgDebug().log(ImageDebugLevel::info, "cache", "命中缓存", requested);
    co_return *hit;
  }
  if (fetched == requested) {
    _imgDebug().log(ImageDebugLevel::info, "doh", "DoH 拉取图片", requested);
  } else {
    _imgDebug().log(ImageDebugLevel::info, "doh", "HTTP→HTTPS 拉取图片", requested + " -> " + fetched);
  }
  HttpRequest upstream;
  upstream.url = fetched;
  upstream.headers = _buildRequestHeaders(request.headers);
  upstream.timeout = kFetchTimeout;
  auto start = Clock::now();
  std::string failure;
  try {
    auto result = co_await dns_->aliDnsHttp.get()->send(std::move(upstream));
    if (!result.ok()) throw std::runtime_error(result.error);
    auto& response = *result.response;
    if (response.status < 200 || response.status > 399) {
      throw std::runtime_error("HTTP " + std::to_string(response.status));
    }
    if (response.body.empty()) {
      _imgDebug().log(ImageDebugLevel::warn, "doh", "响应为空 status=" + std::to_string(response.status), requested);
      co_return std::nullopt;
    }
    auto header = singleContentType(response);
    auto mime = header ? trim(header->substr(0, header->find(';'))) : _guessContentType(requested);
    if (!startsWith(mime, "image/")) {
      _imgDebug().log(ImageDebugLevel::warn, "doh", "非图片类型: " + mime + "，交回 WebView", requested);
      co_return std::nullopt;
    }
    auto answer = std::make_shared<const CustomResponse>(CustomResponse{
        response.status == 0 ? 200u : response.status, "OK", mime, "utf-8", _responseHeaders(response),
        std::move(response.body)});
    _putCache(requested, answer);
    if (fetched != requested) _putCache(fetched, answer);
    _imgDebug().log(ImageDebugLevel::info, "doh",
                    "成功 " + std::to_string(answer->body.size()) + "B " + std::to_string(millisSince(start)) +
                        "ms type=" + mime,
                    requested);
    co_return *answer;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  _imgDebug().log(ImageDebugLevel::error, "doh", "失败 " + std::to_string(millisSince(start)) + "ms: " + failure,
                  requested);
  co_return std::nullopt;
}

}  // namespace kiv
