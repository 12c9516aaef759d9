#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kiv {

// The web view's cookie manager, as the web view layer offers it: the cookies
// the browser would send to a URL, in its order.
class WebViewCookieSource {
 public:
  virtual ~WebViewCookieSource() = default;
  virtual boost::asio::awaitable<std::vector<std::pair<std::string, std::string>>> cookiesFor(
      const std::string& url) = 0;
};

// The web view layer registers the source of the current environment here.
void setWebViewCookieSource(std::shared_ptr<WebViewCookieSource> source);

// A Cookie header value for requests made outside the web view, or nothing
// when there are no cookies or they cannot be read.
boost::asio::awaitable<std::optional<std::string>> webViewCookieHeader(std::string url);
// The same from a given cookie store (none: no header).
boost::asio::awaitable<std::optional<std::string>> cookieHeaderFrom(std::shared_ptr<WebViewCookieSource> source,
                                                                    std::string url);

}  // namespace kiv
