#include "alidns/kiv_ws_proxy.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/dns_service.hpp"
#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "platform/free_memory.hpp"
#include "platform/http/tls_context.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// The page's request must arrive promptly and small: a handshake has no body.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::uint32_t kRequestHeaderLimit = 16 * 1024;
constexpr std::uint64_t kRequestBodyLimit = 16 * 1024;

enum class TunnelStage { opening, accepting, upgraded };

// The two directions of one tunnel, counted down as each ends; the tunnel has
// ended when both have.
class TunnelDirections {
 public:
  explicit TunnelDirections(asio::any_io_executor executor)
      : signal_(std::move(executor), asio::steady_timer::time_point::max()) {}

  void finish() {
    if (--running_ <= 0) signal_.cancel();
  }

  asio::awaitable<void> ended() {
    if (running_ > 0) co_await signal_.async_wait(kAsTuple);
  }

 private:
  int running_ = 2;
  asio::steady_timer signal_;
};

bool admitsHost(const DnsService& dns, const std::string& host) {
  if (host.empty()) return false;
  auto site = toLower(dns.targetHost());
  if (!site.empty() && (host == site || endsWith(host, "." + site))) return true;
  return lookupBoundIp(dns.hostIpBinding, host).has_value();
}

// A decoded query parameter of the request (the last one, as a query map keeps it), or empty.
std::string queryParameter(const KivWsProxy::Request& request, std::string_view wanted) {
  auto url = Url::parse(request.target());
  std::string found;
  if (!url) return found;
  for (auto& [name, value] : url->queryParams()) {
    if (name == wanted) found = value;
  }
  return found;
}

// Why a request was turned away before anything was opened for it.
enum class Refusal { missingToken, wrongToken, noOrigin, foreignOrigin, count };

}  // namespace

// Lets through only requests that carry the run's token and an Origin of the
// site or a bound host. Each kind of refusal is logged once: a local process
// knocking on the port again and again must not flood the log.
class KivWsPageGate {
 public:
  explicit KivWsPageGate(std::string token) : token_(std::move(token)) {}

  // False when the request is refused; the refusal has then been logged (the first time).
  bool admits(const DnsService& dns, const KivWsProxy::Request& request) {
    auto token = queryParameter(request, "token");
    if (token.empty()) return refuse(Refusal::missingToken, "missing token");
    // Constant time, so that the answer's timing tells nothing about the token.
    if (token.size() != token_.size() ||
        CRYPTO_memcmp(token.data(), token_.data(), token_.size()) != 0) {
      return refuse(Refusal::wrongToken, "wrong token");
    }
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return refuse(Refusal::noOrigin, "no Origin header");
    auto originUri = Url::parse(origin->value());
    if (!originUri || !admitsHost(dns, originUri->host))
      return refuse(Refusal::foreignOrigin, "origin not admitted: " + std::string(origin->value()));
    return true;
  }

 private:
  bool refuse(Refusal reason, const std::string& why) {
    auto& logged = logged_[static_cast<std::size_t>(reason)];
    if (!logged) {
      kivLogKey("[kiv-ws] refused: " + why + "; further refusals for this reason are not logged");
    }
    logged = true;
    return false;
  }

  std::string token_;
  std::array<bool, static_cast<std::size_t>(Refusal::count)> logged_{};
};

namespace {

// The target, parsed, once it names the site or a bound host.
Url admittedTarget(const DnsService& dns, const std::string& target) {
  auto uri = Url::parse(target);
  if (!uri) throw std::invalid_argument("invalid URL: " + target);
  if (!admitsHost(dns, uri->host))
    throw std::runtime_error("target host not admitted: " + uri->host);
  return *uri;
}

asio::awaitable<void> answerStatus(beast::tcp_stream& stream, const KivWsProxy::Request& request,
                                   http::status status) {
  http::response<http::empty_body> response{status, request.version()};
  response.keep_alive(false);
  response.prepare_payload();
  stream.expires_after(kRequestTimeout);
  co_await http::async_write(stream, response, kAsTuple);
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
}

// The sub-protocols the page offered, in its order: every Sec-WebSocket-Protocol
// field, each a comma-separated list.
std::vector<std::string> offeredSubprotocols(const KivWsProxy::Request& request) {
  std::vector<std::string> offered;
  auto [field, last] = request.equal_range(http::field::sec_websocket_protocol);
  for (; field != last; ++field) {
    std::string_view list = field->value();
    for (std::size_t start = 0; start <= list.size();) {
      auto comma = std::min(list.find(',', start), list.size());
      auto protocol = trim(list.substr(start, comma - start));
      if (!protocol.empty()) offered.push_back(std::move(protocol));
      start = comma + 1;
    }
  }
  return offered;
}

// Upgrades the page's request, answering with the sub-protocol the site chose
// (`protocol`), or with none when it chose none.
asio::awaitable<std::unique_ptr<WebSocketConnection>> acceptDownstream(
    beast::tcp_stream& stream, const KivWsProxy::Request& request, std::string protocol) {
  auto socket = std::make_unique<WebSocketConnection::PlainStream>(std::move(stream));
  socket->set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  socket->set_option(
      websocket::stream_base::decorator([protocol](websocket::response_type& answer) {
        if (!protocol.empty()) answer.set(http::field::sec_websocket_protocol, protocol);
      }));
  auto [ec] = co_await socket->async_accept(request, kAsTuple);
  if (ec) throw std::runtime_error("upgrade of the page's request failed: " + ec.message());
  co_return std::make_unique<WebSocketConnection>(std::move(socket));
}

asio::awaitable<void> closeQuietly(WebSocketConnection& socket, websocket::close_reason reason) {
  if (socket.isOpen()) co_await socket.close(reason);
}

// One direction: data frames pass beneath, in the relay streams, unchanged; what
// the WebSocket reads whole here goes on as it came. When this side ends, the
// other side is closed without a status and the direction counts as finished.
asio::awaitable<void> relay(WebSocketConnection& from, WebSocketConnection& to,
                            std::shared_ptr<TunnelDirections> tunnel) {
  WebSocketConnection::Message message;
  for (;;) {
    auto ec = co_await from.read(message);
    if (ec) break;
    // A message for a side that is already closing is dropped; that side's own direction ends the
    // tunnel.
    co_await to.write(message);
  }
  websocket::close_reason noStatus;
  co_await closeQuietly(to, noStatus);
  tunnel->finish();
}

// Closes the connection unless its request has come whole in time, however slowly
// it trickles in: a client that never finishes must not hold a descriptor for good.
class RequestDeadline {
 public:
  RequestDeadline(asio::any_io_executor executor, tcp::socket& socket)
      : timer_(std::move(executor), kRequestTimeout) {
    // Runs on the same thread as the read: until `met_` is set, the read and its socket exist.
    timer_.async_wait([met = met_, &socket](boost::system::error_code ec) {
      if (ec || *met) return;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  }
  ~RequestDeadline() { met(); }
  RequestDeadline(const RequestDeadline&) = delete;
  RequestDeadline& operator=(const RequestDeadline&) = delete;

  void met() {
    *met_ = true;
    timer_.cancel();
  }

 private:
  std::shared_ptr<bool> met_ = std::make_shared<bool>(false);
  Timer timer_;
};

// Each tunnel holds TLS and WebSocket buffers of its own, about 130 KB; when the
// last one of a burst has closed, the memory they held goes back to the system.
class OpenTunnel {
 public:
  OpenTunnel() { ++count_; }
  ~OpenTunnel() {
    if (--count_ == 0) releaseFreeMemory();
  }
  OpenTunnel(const OpenTunnel&) = delete;
  OpenTunnel& operator=(const OpenTunnel&) = delete;

 private:
  static inline std::atomic<int> count_{0};
};

asio::awaitable<void> serveRequest(tcp::socket socket, KivWsUpstreamContext upstream,
                                   std::shared_ptr<KivWsPageGate> gate) {
  // As on the upstream socket: with Nagle, a message's last small segment waits for the
  // page's acknowledgement of the one before, which the page delays.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kRequestHeaderLimit);
  parser.body_limit(kRequestBodyLimit);
  RequestDeadline deadline(stream.get_executor(), stream.socket());
  auto [ec, size] = co_await http::async_read(stream, buffer, parser, kAsTuple);
  deadline.met();
  if (ec) co_return;
  auto request = parser.release();
  co_await KivWsProxy::_handle(std::move(upstream), std::move(gate), std::move(stream),
                               std::move(request));
}

constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);
constexpr auto kAcceptFailureReportInterval = std::chrono::seconds(1);

// A failing accept is retried every pause for as long as it lasts; one line a
// second, with the count of failures since the last one, says all of it.
class AcceptFailureReport {
 public:
  void failed(const boost::system::error_code& ec) {
    auto now = Clock::now();
    if (reported_ && now - *reported_ < kAcceptFailureReportInterval) {
      ++unreported_;
      return;
    }
    std::string since;
    if (unreported_ > 0)
      since = " (" + std::to_string(unreported_) + " more since the last report)";
    kivLogKey("[kiv-ws] accept failed: " + ec.message() + since);
    reported_ = now;
    unreported_ = 0;
  }

 private:
  std::optional<Clock::time_point> reported_;
  int unreported_ = 0;
};

asio::awaitable<void> listen(std::shared_ptr<tcp::acceptor> server, KivWsUpstreamContext upstream,
                             std::shared_ptr<KivWsPageGate> gate) {
  auto executor = co_await asio::this_coro::executor;
  AcceptFailureReport report;
  for (;;) {
    auto [ec, socket] = co_await server->async_accept(kAsTuple);
    if (!server->is_open()) co_return;
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      // Out of descriptors and the like: the port stays published, so keep serving once it passes.
      report.failed(ec);
      Timer pause(executor, kAcceptRetryPause);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    spawnDetached(executor, serveRequest(std::move(socket), upstream, gate));
  }
}

std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> random(bytes);
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1)
    throw std::runtime_error("no random bytes for the proxy token");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (auto byte : random) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0xf];
  }
  return hex;
}

}  // namespace

const std::string& kivWsProxyToken() {
  static const std::string token = randomHex(16);
  return token;
}

KivWsProxy::KivWsProxy(asio::any_io_executor executor, std::shared_ptr<DnsService> dns,
                       WebViewCookieSourceProvider cookies)
    : executor_(std::move(executor)) {
  auto tls = makeClientTlsContext(dns->settings().extraCaFile);
  upstream_ = KivWsUpstreamContext{std::move(dns), std::move(cookies), std::move(tls)};
}

KivWsProxy::~KivWsProxy() {
  boost::system::error_code ignored;
  if (server_) server_->close(ignored);
}

asio::awaitable<void> KivWsProxy::ensureStarted() {
  if (server_ || upstream_.dns->fixedSiteMode) co_return;
  if (!gate_) gate_ = makeKivWsPageGate(kivWsProxyToken());
  auto server = std::make_shared<tcp::acceptor>(executor_);
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  server->open(loopback.protocol());
  server->bind(loopback);
  server->listen();
  server_ = server;
  port = server->local_endpoint().port();
  kivLogKey("[kiv-ws] proxy 127.0.0.1:" + std::to_string(*port));
  spawnDetached(executor_, listen(server, upstream_, gate_));
}

asio::awaitable<void> KivWsProxy::stop() {
  auto server = std::exchange(server_, nullptr);
  port.reset();
  boost::system::error_code ignored;
  if (server) server->close(ignored);
  co_return;
}

std::shared_ptr<KivWsPageGate> makeKivWsPageGate(std::string token) {
  return std::make_shared<KivWsPageGate>(std::move(token));
}

KivWsProxy::TunnelRequest KivWsProxy::_readTunnelRequest(KivWsPageGate& gate, const DnsService& dns,
                                                         const Request& request) {
  // Before anything else: whatever is not our page learns nothing and opens nothing.
  if (!gate.admits(dns, request)) return {http::status::forbidden};
  if (!websocket::is_upgrade(request)) return {http::status::not_found};
  auto target = queryParameter(request, "target");
  if (target.empty()) return {http::status::bad_request};
  return {std::nullopt, std::move(target), offeredSubprotocols(request)};
}

asio::awaitable<void> KivWsProxy::_handle(KivWsUpstreamContext upstream,
                                          std::shared_ptr<KivWsPageGate> gate,
                                          beast::tcp_stream stream, Request request) {
  auto asked = _readTunnelRequest(*gate, *upstream.dns, request);
  if (asked.refusal) {
    co_await answerStatus(stream, request, *asked.refusal);
    co_return;
  }
  OpenTunnel open;
  const auto& target = asked.target;
  auto stage = TunnelStage::opening;
  std::unique_ptr<WebSocketConnection> upstreamSocket;
  std::unique_ptr<WebSocketConnection> downstream;
  std::string failure;
  try {
    auto uri = admittedTarget(*upstream.dns, target);
    auto opened =
        co_await connectBoundUpstreamWebSocket(upstream, target, std::move(asked.subprotocols));
    upstreamSocket = std::move(opened.socket);
    // The page's socket opens only once the real one is open, so a refused target fails its
    // handshake.
    stage = TunnelStage::accepting;
    downstream = co_await acceptDownstream(stream, request, opened.protocol);
    stage = TunnelStage::upgraded;
    kivLogKey("[kiv-ws] tunnel open " + uri.path);
    co_await _bridge(*downstream, *upstreamSocket);
    kivLogKey("[kiv-ws] tunnel closed " + uri.path);
    co_return;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  kivLogKey("[kiv-ws] tunnel failed " + target + ": " + failure);
  websocket::close_reason upstreamFailed(websocket::close_code::going_away, "upstream failed");
  if (stage == TunnelStage::opening)
    co_await answerStatus(stream, request, http::status::bad_gateway);
  if (stage == TunnelStage::upgraded) co_await closeQuietly(*downstream, upstreamFailed);
  // An upgrade that failed has been answered by the WebSocket layer; the page is gone, so is the
  // upstream.
  websocket::close_reason goingAway(websocket::close_code::going_away);
  if (upstreamSocket) co_await closeQuietly(*upstreamSocket, goingAway);
}

asio::awaitable<void> KivWsProxy::_bridge(WebSocketConnection& downstream,
                                          WebSocketConnection& upstream) {
  auto executor = co_await asio::this_coro::executor;
  auto tunnel = std::make_shared<TunnelDirections>(executor);
  downstream.relayWith(upstream);
  spawnDetached(executor, relay(downstream, upstream, tunnel));
  spawnDetached(executor, relay(upstream, downstream, tunnel));
  co_await tunnel->ended();
}

bool shouldUseKivWsLocalProxy(const DnsService& dns) {
  return !dns.fixedSiteMode;
}

}  // namespace kiv
