#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alidns/kiv_ws_upstream.hpp"

namespace kiv {

class DnsService;
class KivWsPageGate;

// The run's secret that admits a page to the proxy: 32 lowercase hex characters
// from OpenSSL's random source, made on first use. The patch script carries it,
// so that other local processes cannot borrow the site's cookies through the proxy.
const std::string& kivWsProxyToken();

// The loopback WebSocket proxy that carries the page's chat sockets over the
// bound address: ws://127.0.0.1:<port>/<any path>?target=<ws or wss URL>&token=<token>.
// The page's sub-protocols are offered upstream as they came, and the page is
// answered with the one the site chose.
// Each accepted socket is a tunnel of its own; tunnels do not depend on this
// object and outlive stop() and its destruction.
class KivWsProxy {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;

  // `cookies` gives the web view's cookie store of the moment (an empty
  // function: the one registered with setWebViewCookieSource).
  KivWsProxy(boost::asio::any_io_executor executor, std::shared_ptr<DnsService> dns,
             WebViewCookieSourceProvider cookies);
  ~KivWsProxy();
  KivWsProxy(const KivWsProxy&) = delete;
  KivWsProxy& operator=(const KivWsProxy&) = delete;

  // Binds 127.0.0.1 on a port the system chooses and serves; does nothing when
  // already started or in fixed-site mode. A bind failure is thrown.
  boost::asio::awaitable<void> ensureStarted();
  // Stops listening and clears `port`; running tunnels go on.
  boost::asio::awaitable<void> stop();

  // What the page's request asks for, read before anything is opened for it:
  // the status that answers it instead, or the target and the offered sub-protocols.
  struct TunnelRequest {
    std::optional<boost::beast::http::status> refusal;
    std::string target;
    std::vector<std::string> subprotocols;
  };
  static TunnelRequest _readTunnelRequest(KivWsPageGate& gate, const DnsService& dns,
                                          const Request& request);
  // One request read from the page's connection; `gate` turns away what is not our page.
  static boost::asio::awaitable<void> _handle(KivWsUpstreamContext upstream,
                                              std::shared_ptr<KivWsPageGate> gate,
                                              boost::beast::tcp_stream stream, Request request);
  // Relays messages both ways; completes when both directions have ended.
  static boost::asio::awaitable<void> _bridge(WebSocketConnection& downstream,
                                              WebSocketConnection& upstream);

  std::optional<unsigned short> port;

 private:
  boost::asio::any_io_executor executor_;
  KivWsUpstreamContext upstream_;
  std::shared_ptr<KivWsPageGate> gate_;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> server_;
};

// The gate that admits only the page's requests: those carrying `token` and an
// Origin of the site or a bound host.
std::shared_ptr<KivWsPageGate> makeKivWsPageGate(std::string token);

// True exactly when fixed-site mode is off.
bool shouldUseKivWsLocalProxy(const DnsService& dns);

}  // namespace kiv
