#include "alidns/webview_resource_loader.hpp"

#include <algorithm>
#include <array>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/answer_freshness.hpp"
#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "alidns/webview_image_debug.hpp"
#include "base/clock.hpp"
#include "base/kiv_log.hpp"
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

WebViewImageDebug& _imgDebug() {
  return WebViewImageDebug::instance();
}

long long millisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::size_t contentTypeCount(const HttpResponse& response) {
  return std::count_if(response.headers.begin(), response.headers.end(),
                       [](const auto& header) { return toLower(header.first) == "content-type"; });
}

// Calls `each` with every item, trimmed and lower-cased, of the comma-separated
// values of the headers named `name` (lower-case).
template <class Each>
void forEachListItem(const HeaderList& headers, std::string_view name, Each each) {
  for (const auto& [key, value] : headers) {
    if (toLower(key) != name) continue;
    for (const auto& item : listItems(value)) each(item);
  }
}

// Whether a browser's cache could hand the answer out again without asking the
// site: not when the site forbids storing it or wants to be asked each time,
// nor when it varies on everything.
bool mayReuse(const HeaderList& headers) {
  auto fresh = explicitFreshness(headers);
  bool reusable = !fresh || fresh->count() > 0;
  bool cacheControl = false;
  forEachListItem(headers, "cache-control", [&](const std::string& directive) {
    cacheControl = true;
    auto name = trim(directive.substr(0, directive.find('=')));
    if (name == "no-store" || name == "no-cache") reusable = false;
  });
  // What an HTTP/1.0 site says instead.
  if (!cacheControl) {
    forEachListItem(headers, "pragma",
                    [&](const std::string& item) { reusable = reusable && item != "no-cache"; });
  }
  forEachListItem(headers, "vary",
                  [&](const std::string& field) { reusable = reusable && field != "*"; });
  return reusable;
}

// What a request sent of the headers an answer varies on: a cached answer
// serves only requests that send the same.
HeaderList varyKeyOf(const HeaderList& answerHeaders, const HeaderList& sent) {
  HeaderList key;
  forEachListItem(answerHeaders, "vary", [&](const std::string& field) {
    for (const auto& [name, value] : sent) {
      if (toLower(name) == field) key.emplace_back(field, value);
    }
  });
  return key;
}

}  // namespace

// load() compares the result with its input to see whether the URL was upgraded, so an untouched
// URL comes back as it was and not as toString() would write it.
std::string upgradeHttpToHttps(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != "http") return url;
  parsed->scheme = "https";
  return parsed->toString();
}

bool _looksLikeImageRequest(const std::string& url) {
  static constexpr std::array kEndings{".png", ".jpg", ".jpeg", ".gif", ".webp",
                                       ".svg", ".ico", ".bmp",  ".avif"};
  static constexpr std::array kFragments{"/img/",    "/image/",  "/images/", "/photo/",  "/avatar/",
                                         "/logo/",   "/icon/",   "/icons/",  "/qrcode",  "/qr-code",
                                         "/qr_code", "/upload/", "/static/", "/assets/", "/cdn/",
                                         "/banner",  "/entry",   "/sponsor", "/thumb",   "/pic/"};
  static constexpr std::array kQueryParts{"format=png", "format=jpg", "format=webp", "image="};
  auto parsed = Url::parse(url);
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
  auto path = toLower(parsed->path);
  return endsWithAny(path, kEndings) || containsAny(path, kFragments) ||
         containsAny(toLower(parsed->query), kQueryParts);
}

bool isImageLikeRequest(const InterceptedRequest& request) {
  static constexpr std::array kOtherKinds{"Script",   "Stylesheet", "Font",        "Document",
                                          "XHR",      "Fetch",      "EventSource", "WebSocket",
                                          "Manifest", "Media",      "TextTrack"};
  if (std::find(kOtherKinds.begin(), kOtherKinds.end(), request.resourceType) != kOtherKinds.end())
    return false;
  return _looksLikeImageRequest(request.url);
}

HeaderList _responseHeaders(const HttpResponse& response) {
  return response.headers;
}

std::string contentTypeByEnding(const std::string& url, std::span<const TypeByEnding> table,
                                const char* fallback) {
  auto path = lowerPathOf(url);
  for (const auto& [ending, type] : table) {
    if (endsWith(path, ending)) return type;
  }
  return fallback;
}

HeaderList forwardedHeadersWithReferer(const HeaderList& headers, const std::string& referer) {
  // Accept-Encoding too: the client offers the browser's own and decodes.
  static constexpr std::array kConnectionHeaders{
      "host", "content-length",    "connection", "keep-alive",       "upgrade",
      "te",   "transfer-encoding", "trailer",    "proxy-connection", "accept-encoding"};
  HeaderList out;
  bool hasReferer = false;
  for (const auto& [name, value] : headers) {
    auto lower = toLower(name);
    if (std::find(kConnectionHeaders.begin(), kConnectionHeaders.end(), lower) !=
        kConnectionHeaders.end())
      continue;
    out.emplace_back(name, value);
    hasReferer = hasReferer || lower == "referer";
  }
  if (!hasReferer) out.emplace_back("Referer", referer);
  return out;
}

WebViewDohResourceLoader::WebViewDohResourceLoader(std::shared_ptr<DnsService> dns)
    : dns_(std::move(dns)) {}

bool WebViewDohResourceLoader::shouldIntercept(const InterceptedRequest& request) const {
  if (request.isMainFrame) return false;
  auto method = request.method.empty() ? std::string("GET") : toUpper(request.method);
  if (method != "GET" && method != "HEAD") return false;
  return !_isStreamUrl(request.url) && isImageLikeRequest(request);
}

bool WebViewDohResourceLoader::_isStreamUrl(const std::string& url) {
  static constexpr std::array kEndings{".m3u8", ".mp4", ".ts",  ".flv",
                                       ".m4s",  ".mpd", ".aac", ".mp3"};
  static constexpr std::array kParts{"/live/", "/stream/", "/hls/", "/pull/"};
  if (!Url::parse(url)) return false;
  auto path = lowerPathOf(url);
  return endsWithAny(path, kEndings) || containsAny(path, kParts);
}

// Each type here, the fallback included, begins with "image/", so an answer without Content-Type
// passes the image test in serveAnswer().
std::string WebViewDohResourceLoader::_guessContentType(const std::string& url) {
  static constexpr TypeByEnding kTypes[] = {{".png", "image/png"},   {".jpg", "image/jpeg"},
                                            {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
                                            {".webp", "image/webp"}, {".svg", "image/svg+xml"},
                                            {".ico", "image/x-icon"}};
  return contentTypeByEnding(url, kTypes, "image/jpeg");
}

HeaderList WebViewDohResourceLoader::_buildRequestHeaders(const HeaderList& headers) const {
  return forwardedHeadersWithReferer(headers, dns_->targetUrl());
}

void WebViewDohResourceLoader::_putCache(const std::string& url,
                                         std::shared_ptr<const CustomResponse> response,
                                         const HeaderList& sent) {
  auto kept = std::make_shared<CustomResponse>(*response);
  std::erase_if(kept->headers,
                [](const auto& header) { return toLower(header.first) == "set-cookie"; });
  Entry entry{kept, varyKeyOf(response->headers, sent), {}, std::nullopt};
  if (auto fresh = explicitFreshness(response->headers)) entry.staleAt = Clock::now() + *fresh;
  store(url, std::move(entry));
}

void WebViewDohResourceLoader::store(const std::string& url, Entry entry) {
  if (auto found = _cache.find(url); found != _cache.end()) {
    order_.erase(found->second.position);
    _cache.erase(found);
  }
  order_.push_back(url);
  entry.position = std::prev(order_.end());
  _cache.emplace(url, std::move(entry));
  while (_cache.size() > _maxCacheEntries) {
    _cache.erase(order_.front());
    order_.pop_front();
  }
}

// A hit makes the requested URL the newest entry, also when it was found under its https form.
std::shared_ptr<const CustomResponse> WebViewDohResourceLoader::takeFromCache(
    const std::string& requested, const std::string& fetched, const HeaderList& sent) {
  auto usable = [&](const std::string& url) -> const Entry* {
    auto found = _cache.find(url);
    if (found == _cache.end()) return nullptr;
    const auto& entry = found->second;
    // A stale answer is asked for again, as a browser's cache would.
    if (entry.staleAt && Clock::now() >= *entry.staleAt) return nullptr;
    return varyKeyOf(entry.response->headers, sent) == entry.varyKey ? &entry : nullptr;
  };
  const Entry* hit = usable(requested);
  if (!hit && fetched != requested) hit = usable(fetched);
  if (!hit) return nullptr;
  Entry entry = *hit;  // its freshness goes with it
  store(requested, entry);
  return entry.response;
}

boost::asio::awaitable<std::optional<CustomResponse>> WebViewDohResourceLoader::load(
    InterceptedRequest request) {
  if (!shouldIntercept(request)) co_return std::nullopt;
  auto requested = request.url;
  auto fetched = upgradeHttpToHttps(requested);
  HttpRequest upstream;
  upstream.url = fetched;
  // What Chromium's network stack adds to an image request after the pause.
  FetchMetadata fetch{BrowserIdentity::siteRelation(fetched, dns_->targetUrl()), "no-cors",
                      "image"};
  upstream.headers =
      BrowserIdentity::instance().completed(_buildRequestHeaders(request.headers), fetch);
  upstream.timeout = kFetchTimeout;
  if (auto hit = takeFromCache(requested, fetched, upstream.headers)) {
    _imgDebug().log(ImageDebugLevel::info, "cache", "命中缓存", requested);
    co_return *hit;
  }
  if (fetched == requested) {
    _imgDebug().log(ImageDebugLevel::info, "doh", "DoH 拉取图片", requested);
  } else {
    _imgDebug().log(ImageDebugLevel::info, "doh", "HTTP→HTTPS 拉取图片",
                    requested + " -> " + fetched);
  }
  auto sent = upstream.headers;
  auto start = Clock::now();
  auto result = co_await dns_->aliDnsHttp.get()->send(std::move(upstream));
  if (result.ok()) {
    co_return serveAnswer(requested, fetched, std::move(*result.response), sent, start);
  }
  _imgDebug().log(ImageDebugLevel::error, "doh",
                  "失败 " + std::to_string(millisSince(start)) + "ms: " + result.error, requested);
  kivLogKey("[doh-img] fetch failed " + requested + ": " + result.error);
  // Only a GET or HEAD comes here: harmless to send again, Chromium tries it itself.
  co_return std::nullopt;
}

// The page gets whatever answer arrived, as the site gave it; only an image
// that a browser could reuse goes into the cache.
CustomResponse WebViewDohResourceLoader::serveAnswer(const std::string& requested,
                                                     const std::string& fetched,
                                                     HttpResponse response, const HeaderList& sent,
                                                     Clock::time_point start) {
  auto elapsed = std::to_string(millisSince(start)) + "ms";
  // Keeps status, reason, headers and body as received. It moves the body out of `response`, so a
  // call has to be the last use of it.
  auto passOn = [&] {
    CustomResponse asGiven{response.status, response.reason};
    asGiven.headers = _responseHeaders(response);
    asGiven.body = std::move(response.body);
    return asGiven;
  };
  // Redirect codes pass this test as well. A 304 without a body therefore leaves at the next
  // check, uncached.
  if (response.status < 200 || response.status > 399) {
    _imgDebug().log(ImageDebugLevel::error, "doh",
                    "失败 " + elapsed + ": HTTP " + std::to_string(response.status), requested);
    return passOn();
  }
  if (response.body.empty()) {
    _imgDebug().log(ImageDebugLevel::warn, "doh",
                    "响应为空 status=" + std::to_string(response.status), requested);
    return passOn();
  }
  // With two Content-Type headers the single lookup below would have to pick one, so the type is
  // left for the web view to judge.
  if (contentTypeCount(response) > 1) {
    _imgDebug().log(ImageDebugLevel::error, "doh",
                    "失败 " + elapsed + ": more than one content-type header", requested);
    return passOn();
  }
  auto header = response.header("content-type");
  auto mime = header ? trim(header->substr(0, header->find(';'))) : _guessContentType(requested);
  // An HTML page sent with status 200 under an image URL ends here and reaches the page unchanged.
  if (!startsWith(mime, "image/")) {
    _imgDebug().log(ImageDebugLevel::warn, "doh", "非图片类型: " + mime + "，交回 WebView",
                    requested);
    return passOn();
  }
  // One immutable answer is shared by the cache entries, while the page gets a copy. From here on
  // the body is in `answer`, which is why the size is logged from there.
  auto answer = std::make_shared<const CustomResponse>(CustomResponse{
      response.status, "OK", mime, "utf-8", _responseHeaders(response), std::move(response.body)});
  if (mayReuse(answer->headers)) {
    _putCache(requested, answer, sent);
    // Stored under both URLs, so a later request for either form hits; the pair takes two of the
    // cache's places.
    if (fetched != requested) _putCache(fetched, answer, sent);
  }
  _imgDebug().log(ImageDebugLevel::info, "doh",
                  "成功 " + std::to_string(answer->body.size()) + "B " + elapsed + " type=" + mime,
                  requested);
  return *answer;
}

}  // namespace kiv
