#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alidns/webview_cookie_header.hpp"
#include "base/url.hpp"
#include "platform/http/web_socket_connection.hpp"

namespace kiv {

class DnsService;

// Gives the cookie store of the web view shown now, or nothing while there is none.
using WebViewCookieSourceProvider = std::function<std::shared_ptr<WebViewCookieSource>()>;

// What an upstream chat socket is made with: the service whose site and
// bindings it follows, the web view's cookies, and the TLS trust of the bound client.
struct KivWsUpstreamContext {
  std::shared_ptr<DnsService> dns;
  WebViewCookieSourceProvider cookies;
  std::shared_ptr<boost::asio::ssl::context> tls;
};

// Bounds the connect and TLS handshake; the WebSocket handshake has its own 30 s.
inline constexpr auto kUpstreamConnectTimeout = std::chrono::seconds(30);

// An open upstream socket and the sub-protocol its server chose (empty: none).
struct UpstreamWebSocket {
  std::unique_ptr<WebSocketConnection> socket;
  std::string protocol;
};

// Opens the WebSocket `url` (ws or wss, path and query as given) at the address
// the bound client would dial for its host, with the site's Origin, `protocols`
// offered in their order and, for wss only, the web view's cookies. Throws when the
// URL is not a WebSocket URL, the connection fails, or the server answers the
// handshake with anything but 101. The server's choice of sub-protocol is not checked
// against the offer: the page's browser checks what the proxy passes on.
boost::asio::awaitable<UpstreamWebSocket> connectBoundUpstreamWebSocket(
    KivWsUpstreamContext context, std::string url, std::vector<std::string> protocols = {});

// The Cookie header for a wss socket: the site's cookies, followed for another
// host by that host's own; nothing when there are none, and never for cleartext ws.
boost::asio::awaitable<std::optional<std::string>> _webSocketCookieHeader(
    KivWsUpstreamContext context, Url uri);

}  // namespace kiv
