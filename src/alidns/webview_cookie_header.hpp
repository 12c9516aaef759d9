#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alidns/webview_set_cookie.hpp"
#include "platform/http/http_message.hpp"
#include "platform/web_view_port.hpp"

namespace kiv {

// The web view layer registers the source of the current environment here.
void setWebViewCookieSource(std::shared_ptr<WebViewCookieSource> source);

// A Cookie header value for requests made outside the web view, or nothing
// when there are no cookies or they cannot be read.
boost::asio::awaitable<std::optional<std::string>> webViewCookieHeader(std::string url);
// The same from a given cookie store (none: no header).
boost::asio::awaitable<std::optional<std::string>> cookieHeaderFrom(
    std::shared_ptr<WebViewCookieSource> source, std::string url);

// Lands the Set-Cookie headers of an answer from `url`, fetched for the page
// outside the web view, in the web view's cookie store, as the web view would
// have stored them had it fetched the answer itself. Never fails.
boost::asio::awaitable<void> storeWebViewCookies(std::string url, HeaderList responseHeaders);

}  // namespace kiv
