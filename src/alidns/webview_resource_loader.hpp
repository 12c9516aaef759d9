#pragma once

#include <boost/asio/awaitable.hpp>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/clock.hpp"
#include "platform/http/http_message.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

class DnsService;

// Answers the web view's image requests through the bound client, upgrading
// plain http to https, from an LRU of the last 256 image answers that a
// browser could reuse. Whatever answer arrives is the page's, image or not;
// what it does not take, or could not send, the web view loads by itself.
class WebViewDohResourceLoader {
 public:
  static constexpr std::size_t _maxCacheEntries = 256;

  explicit WebViewDohResourceLoader(std::shared_ptr<DnsService> dns);

  bool shouldIntercept(const InterceptedRequest& request) const;
  boost::asio::awaitable<std::optional<CustomResponse>> load(InterceptedRequest request);

  static bool _isStreamUrl(const std::string& url);
  static std::string _guessContentType(const std::string& url);
  HeaderList _buildRequestHeaders(const HeaderList& headers) const;
  // `sent` are the headers of the request that fetched it, for the answer's Vary.
  // Its Set-Cookie is the first answer's alone: a cached copy never sets a cookie again.
  void _putCache(const std::string& url, std::shared_ptr<const CustomResponse> response,
                 const HeaderList& sent = {});
  std::size_t cacheSize() const { return _cache.size(); }

 private:
  using Order = std::list<std::string>;
  struct Entry {
    std::shared_ptr<const CustomResponse> response;
    HeaderList varyKey;  // what the fetching request sent of the headers the answer varies on
    Order::iterator position;
    std::optional<Clock::time_point> staleAt;  // none: fresh for the run
  };
  void store(const std::string& url, Entry entry);

  std::shared_ptr<const CustomResponse> takeFromCache(const std::string& requested,
                                                      const std::string& fetched,
                                                      const HeaderList& sent);
  CustomResponse serveAnswer(const std::string& requested, const std::string& fetched,
                             HttpResponse response, const HeaderList& sent,
                             Clock::time_point start);

  std::shared_ptr<DnsService> dns_;
  std::map<std::string, Entry> _cache;
  Order order_;  // oldest first
};

std::string upgradeHttpToHttps(const std::string& url);
bool _looksLikeImageRequest(const std::string& url);

// An image-like request that Chromium does not itself name as something else:
// a script, style sheet or font under "/static/" or "/assets/" is the site's
// own code, for the bound host loader, not the image loader.
bool isImageLikeRequest(const InterceptedRequest& request);
// Every upstream header, a repeated one (Set-Cookie) with each of its values.
HeaderList _responseHeaders(const HttpResponse& response);

// Shared by the loaders: the content type of the first row whose ending the
// URL's lower-cased path has, or the fallback.
using TypeByEnding = std::pair<const char*, const char*>;
std::string contentTypeByEnding(const std::string& url, std::span<const TypeByEnding> table,
                                const char* fallback);
// The headers of a request the web view made, as it would send them, but for
// those of its connection (our client writes its own), and `referer` as
// "Referer" unless one is named so.
HeaderList forwardedHeadersWithReferer(const HeaderList& headers, const std::string& referer);

}  // namespace kiv
