#include "alidns/kiv_ws_upstream.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <stdexcept>
#include <vector>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/browser_identity.hpp"
#include "alidns/dns_service.hpp"
#include "base/clock.hpp"
#include "platform/http/client_stream.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The name=value pairs of a Cookie header, as the web view's store writes it.
std::vector<std::string> splitCookiePairs(const std::string& header) {
  std::vector<std::string> pairs;
  for (std::size_t start = 0; start < header.size();) {
    auto end = std::min(header.find("; ", start), header.size());
    pairs.push_back(header.substr(start, end - start));
    start = end + 2;
  }
  return pairs;
}

// The opening handshake as it goes on the wire.
struct UpstreamHandshake {
  std::string url;
  std::string host;    // the Host header
  std::string target;  // path and query, as received
  std::string origin;
  std::optional<std::string> cookie;
  std::string protocols;  // the Sec-WebSocket-Protocol list; empty: none offered
  HeaderList browser;     // what the browser's own handshake says of it
};

// The Host header as the bound HTTP client writes it: the port only when it is not the default.
std::string hostHeader(const Url& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.port.empty() && url.effectivePort() != (url.isSecure() ? 443 : 80))
    host += ":" + url.port;
  return host;
}

// The web view's Cookie header for a URL; without a provider, the source the
// web view layer registered answers.
asio::awaitable<std::optional<std::string>> cookieHeaderFor(WebViewCookieSourceProvider provider,
                                                            std::string url) {
  if (!provider) co_return co_await webViewCookieHeader(url);
  auto source = provider();
  co_return co_await cookieHeaderFrom(source, std::move(url));
}

[[noreturn]] void failHandshake(const UpstreamHandshake& handshake,
                                const websocket::response_type& answer,
                                const boost::system::error_code& ec) {
  if (answer.result_int() != 0 && answer.result_int() != 101) {
    throw std::runtime_error("WebSocket handshake with " + handshake.url + " refused: status " +
                             std::to_string(answer.result_int()));
  }
  throw std::runtime_error("WebSocket handshake with " + handshake.url +
                           " failed: " + ec.message());
}

// Gives the sub-protocol the server chose, empty when it chose none.
template <class Stream>
asio::awaitable<std::string> performHandshake(Stream& stream, const UpstreamHandshake& handshake) {
  stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  auto decorate = [handshake](websocket::request_type& request) {
    request.set(beast::http::field::origin, handshake.origin);
    if (handshake.cookie) request.set(beast::http::field::cookie, *handshake.cookie);
    if (!handshake.protocols.empty())
      request.set(beast::http::field::sec_websocket_protocol, handshake.protocols);
    for (const auto& [name, value] : handshake.browser) request.set(name, value);
  };
  stream.set_option(websocket::stream_base::decorator(decorate));
  // Frames the server sends right behind its answer stay below the WebSocket, to pass on as they
  // came.
  stream.next_layer().readHeadOnly();
  websocket::response_type answer;
  auto [ec] = co_await stream.async_handshake(answer, handshake.host, handshake.target, kAsTuple);
  if (ec) failHandshake(handshake, answer, ec);
  // Once open, a silent upstream is pinged and given up after the page side's idle time.
  stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  co_return std::string(answer[beast::http::field::sec_websocket_protocol]);
}

// Aborts the connect in progress when the deadline passes; done() stands it down.
class ConnectDeadline {
 public:
  explicit ConnectDeadline(asio::any_io_executor executor)
      : abort_(std::make_shared<AbortState>()),
        timer_(std::make_shared<Timer>(executor, kUpstreamConnectTimeout)) {
    timer_->async_wait([abort = abort_](boost::system::error_code ec) {
      if (!ec)
        abort->abort(HttpFailure::connectTimedOut,
                     "timed out after " + std::to_string(kUpstreamConnectTimeout.count()) + " s");
    });
  }
  ~ConnectDeadline() { timer_->cancel(); }
  AbortState& abort() { return *abort_; }

 private:
  std::shared_ptr<AbortState> abort_;
  std::shared_ptr<Timer> timer_;
};

asio::awaitable<UpstreamWebSocket> openTls(const KivWsUpstreamContext& context, const Url& uri,
                                           std::string dialHost,
                                           const UpstreamHandshake& handshake) {
  auto executor = co_await asio::this_coro::executor;
  ConnectDeadline deadline(executor);
  auto stream = co_await openClientBulkTlsStream(executor, dialHost, uri.effectivePort(),
                                                 *context.tls, uri.host, deadline.abort());
  auto socket = std::make_unique<WebSocketConnection::TlsStream>(std::move(*stream));
  auto protocol = co_await performHandshake(*socket, handshake);
  co_return UpstreamWebSocket{std::make_unique<WebSocketConnection>(std::move(socket)), protocol};
}

asio::awaitable<UpstreamWebSocket> openPlain(const Url& uri, std::string dialHost,
                                             const UpstreamHandshake& handshake) {
  auto executor = co_await asio::this_coro::executor;
  ConnectDeadline deadline(executor);
  auto stream =
      co_await openClientTcpStream(executor, dialHost, uri.effectivePort(), deadline.abort());
  auto socket = std::make_unique<WebSocketConnection::PlainStream>(std::move(*stream));
  auto protocol = co_await performHandshake(*socket, handshake);
  co_return UpstreamWebSocket{std::make_unique<WebSocketConnection>(std::move(socket)), protocol};
}

std::string joinedProtocols(const std::vector<std::string>& protocols) {
  std::string list;
  for (const auto& protocol : protocols) list += (list.empty() ? "" : ", ") + protocol;
  return list;
}

}  // namespace

asio::awaitable<UpstreamWebSocket> connectBoundUpstreamWebSocket(
    KivWsUpstreamContext context, std::string url, std::vector<std::string> protocols) {
  auto uri = Url::parse(url);
  if (!uri) throw std::invalid_argument("invalid URL: " + url);
  if (uri->scheme != "ws" && uri->scheme != "wss")
    throw std::invalid_argument("not a websocket url: " + url);

  UpstreamHandshake handshake{.url = url,
                              .host = hostHeader(*uri),
                              .target = uri->target(),
                              .origin = context.dns->targetUrl(),
                              .protocols = joinedProtocols(protocols),
                              .browser = BrowserIdentity::instance().forWebSocket()};
  auto cookie = co_await _webSocketCookieHeader(context, *uri);
  if (cookie && !cookie->empty()) handshake.cookie = cookie;
  // The same address the bound HTTP client would connect to for this host.
  const auto& aliDns = context.dns->aliDns.get();
  auto dialHost = co_await chooseBoundDialTarget(aliDns, context.dns->hostIpBinding, *uri);
  if (uri->isSecure()) co_return co_await openTls(context, *uri, dialHost, handshake);
  co_return co_await openPlain(*uri, dialHost, handshake);
}

asio::awaitable<std::optional<std::string>> _webSocketCookieHeader(KivWsUpstreamContext context,
                                                                   Url uri) {
  // The store cannot tell Secure cookies (the session's among them) from the rest, so a
  // cleartext socket gets none rather than all.
  if (uri.scheme != "wss") co_return std::nullopt;
  auto siteUrl = context.dns->targetUrl();
  auto site = co_await cookieHeaderFor(context.cookies, siteUrl);
  auto siteUri = Url::parse(siteUrl);
  if (siteUri && uri.host == siteUri->host) co_return site;

  auto own = co_await cookieHeaderFor(context.cookies, "https://" + uri.host);
  if (!site || site->empty()) co_return own;
  if (!own || own->empty()) co_return site;
  // A cookie of the site's whole domain is the socket host's too: it goes once.
  auto joined = *site;
  auto pairs = splitCookiePairs(*site);
  for (const auto& pair : splitCookiePairs(*own)) {
    if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) joined += "; " + pair;
  }
  co_return joined;
}

}  // namespace kiv
