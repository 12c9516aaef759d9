#include "alidns/kiv_connect_proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <string_view>

#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/dns_service.hpp"
#include "base/clock.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/url.hpp"
#include "platform/http/tunnel_relay.hpp"

namespace kiv {
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadStep = 4096;

// Addresses that reach this machine or its link rather than the site.
bool isLocalAddress(const asio::ip::address& address) {
  if (address.is_unspecified() || address.is_loopback()) return true;
  if (address.is_v4()) {
    auto bytes = address.to_v4().to_bytes();
    return bytes[0] == 169 && bytes[1] == 254;
  }
  auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return isLocalAddress(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return v6.is_link_local();
}

bool isBoundAddress(const HostBindings& bindings, const std::string& address) {
  for (const auto& [host, ip] : bindings) {
    if (ip == address) return true;
  }
  return false;
}

std::string authority(const std::string& host, unsigned short port) {
  return host + ":" + std::to_string(port);
}
std::string authority(const ProxyRequest& request) {
  return authority(request.host, request.port);
}

// What Chromium itself would have reported for a failed connection or lookup.
std::string netErrorOf(const boost::system::error_code& ec) {
  namespace error = asio::error;
  if (ec == error::connection_refused) return "net::ERR_CONNECTION_REFUSED";
  if (ec == error::timed_out) return "net::ERR_CONNECTION_TIMED_OUT";
  if (ec == error::host_not_found || ec == error::host_not_found_try_again || ec == error::no_data)
    return "net::ERR_NAME_NOT_RESOLVED";
  if (ec == error::network_unreachable || ec == error::host_unreachable)
    return "net::ERR_ADDRESS_UNREACHABLE";
  return "net::ERR_CONNECTION_FAILED";
}

// How reading a head ended: its length, a refusal, or a peer gone before it finished.
struct HeadRead {
  std::size_t end = 0;
  std::optional<ProxyRefusal> refusal;
};

asio::awaitable<HeadRead> readHeadBytes(tcp::socket& page, std::string& bytes) {
  char chunk[kReadStep];
  for (;;) {
    auto [ec, got] = co_await page.async_read_some(asio::buffer(chunk), kAsTuple);
    bytes.append(chunk, got);
    if (auto end = proxyHeadEnd(bytes)) co_return HeadRead{end, std::nullopt};
    if (bytes.size() > kProxyHeadLimit)
      co_return HeadRead{
          0, ProxyRefusal{http::status::request_header_fields_too_large, "head too large"}};
    if (ec) co_return HeadRead{};
  }
}

asio::awaitable<HeadRead> readHead(tcp::socket& page, std::string& bytes) {
  Timer deadline(page.get_executor(), KivConnectProxy::kHeadTimeout);
  auto outcome = co_await (readHeadBytes(page, bytes) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 0) co_return std::get<0>(outcome);
  co_return HeadRead{0, ProxyRefusal{http::status::request_timeout, "head not sent in time"}};
}

asio::awaitable<std::optional<ProxyRefusal>> connectUpstream(
    tcp::socket& upstream, const std::vector<tcp::endpoint>& endpoints,
    const ProxyRequest& request) {
  Timer deadline(upstream.get_executor(), KivConnectProxy::kConnectTimeout);
  auto outcome = co_await (asio::async_connect(upstream, endpoints, kAsTuple) ||
                           deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1)
    co_return ProxyRefusal{http::status::gateway_timeout, authority(request) + ": no answer",
                           "net::ERR_CONNECTION_TIMED_OUT"};
  auto [ec, endpoint] = std::get<0>(outcome);
  if (ec)
    co_return ProxyRefusal{http::status::bad_gateway, authority(request) + ": " + ec.message(),
                           netErrorOf(ec)};
  co_return std::nullopt;
}

}  // namespace

// One connection from Chromium: what it asked for and where that went.
struct KivConnectProxy::Tunnel {
  tcp::socket page;
  tcp::socket upstream;
  std::string host;
  std::string address;
  bool onStoredAddress = false;

  explicit Tunnel(tcp::socket socket) : page(std::move(socket)), upstream(page.get_executor()) {}

  void close() {
    boost::system::error_code ignored;
    page.close(ignored);
    upstream.close(ignored);
  }
};

KivConnectProxy::KivConnectProxy(asio::any_io_executor executor, std::shared_ptr<DnsService> dns)
    : executor_(std::move(executor)), dns_(std::move(dns)) {}

KivConnectProxy::~KivConnectProxy() {
  stop();
}

void KivConnectProxy::start() {
  if (acceptor_) return;
  auto acceptor = std::make_shared<tcp::acceptor>(executor_);
  tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  acceptor->open(loopback.protocol());
  acceptor->bind(loopback);
  acceptor->listen(asio::socket_base::max_listen_connections);
  acceptor_ = acceptor;
  port_ = acceptor->local_endpoint().port();
  kivLogKey("[kiv-proxy] listening on 127.0.0.1:" + std::to_string(*port_));
  spawnDetached(executor_, acceptLoop());
}

void KivConnectProxy::stop() {
  if (acceptor_) {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    acceptor_.reset();
  }
  port_.reset();
  for (auto& [id, tunnel] : tunnels_) tunnel->close();
}

asio::awaitable<void> KivConnectProxy::acceptLoop() {
  auto acceptor = acceptor_;
  std::weak_ptr<KivConnectProxy> weak = weak_from_this();
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(kAsTuple);
    auto self = weak.lock();
    if (!self || !acceptor->is_open()) co_return;
    if (ec) {
      kivLogKey("[kiv-proxy] accept failed: " + ec.message());
      continue;
    }
    spawnDetached(executor_, self->serve(std::move(socket)));
  }
}

asio::awaitable<void> KivConnectProxy::serve(tcp::socket socket) {
  auto self = shared_from_this();
  Tunnel tunnel(std::move(socket));
  auto id = nextTunnel_++;
  tunnels_[id] = &tunnel;
  struct Unregister {
    KivConnectProxy& proxy;
    std::uint64_t id;
    ~Unregister() { proxy.tunnels_.erase(id); }
  } unregister{*this, id};
  boost::system::error_code ignored;
  tunnel.page.set_option(tcp::no_delay(true), ignored);

  std::string bytes;
  auto head = co_await readHead(tunnel.page, bytes);
  if (head.refusal) co_return co_await refuse(tunnel.page, *head.refusal);
  if (head.end == 0) co_return;
  auto read = parseProxyRequest(std::string_view(bytes).substr(0, head.end));
  if (auto* refusal = std::get_if<ProxyRefusal>(&read))
    co_return co_await refuse(tunnel.page, *refusal);
  auto request = std::get<ProxyRequest>(std::move(read));

  auto choice = co_await _planDial(request);
  if (auto* refusal = std::get_if<ProxyRefusal>(&choice)) {
    noteDial(request, refusal->netError);
    co_return co_await refuse(tunnel.page, *refusal);
  }
  auto plan = std::get<DialPlan>(std::move(choice));
  auto failure = co_await connectUpstream(tunnel.upstream, plan.endpoints, request);
  noteDial(request, failure ? failure->netError : "");
  if (failure) co_return co_await refuse(tunnel.page, *failure);
  tunnel.upstream.set_option(tcp::no_delay(true), ignored);
  tunnel.host = request.host;
  tunnel.address = tunnel.upstream.remote_endpoint(ignored).address().to_string();
  tunnel.onStoredAddress = plan.onStoredAddress;

  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  auto& greeted = request.tunnel ? tunnel.page : tunnel.upstream;
  std::string_view greeting =
      request.tunnel ? kEstablished : std::string_view(request.forwardedHead);
  auto [greetError, greetSent] =
      co_await asio::async_write(greeted, asio::buffer(greeting), kAsTuple);
  if (greetError) co_return;
  // Whatever followed the head (a request body, or bytes sent ahead of our answer) goes on first.
  if (bytes.size() > head.end) {
    auto [ec, sent] = co_await asio::async_write(
        tunnel.upstream, asio::buffer(bytes.data() + head.end, bytes.size() - head.end), kAsTuple);
    if (ec) co_return;
  }
  bytes = std::string();
  co_await relayTunnel(tunnel.page, tunnel.upstream);
}

asio::awaitable<std::string> KivConnectProxy::dialTarget(const ProxyRequest& request) {
  if (!dns_->aliDns.isSet())
    co_return lookupBoundIp(dns_->hostIpBinding, request.host).value_or(request.host);
  Url url;
  url.scheme = request.tunnel ? "https" : "http";
  url.host = request.host;
  url.port = std::to_string(request.port);
  co_return co_await chooseBoundDialTarget(dns_->aliDns.get(), dns_->hostIpBinding, url);
}

asio::awaitable<KivConnectProxy::DialChoice> KivConnectProxy::_planDial(
    const ProxyRequest& request) {
  auto self = shared_from_this();
  auto target = co_await dialTarget(request);
  // Our own answer named the address when it is not the host as asked, or when it is a bound one.
  bool named = target != request.host || isBoundAddress(dns_->hostIpBinding, target);
  DialPlan plan;
  boost::system::error_code ec;
  auto literal = asio::ip::make_address(target, ec);
  if (!ec) {
    plan.endpoints.emplace_back(literal, request.port);
  } else {
    tcp::resolver resolver(executor_);
    auto [resolveError, results] =
        co_await resolver.async_resolve(target, std::to_string(request.port), kAsTuple);
    if (resolveError)
      co_return ProxyRefusal{http::status::bad_gateway,
                             authority(request) + ": " + resolveError.message(),
                             netErrorOf(resolveError)};
    for (const auto& entry : results) plan.endpoints.push_back(entry.endpoint());
  }
  if (!named)
    std::erase_if(plan.endpoints,
                  [](const tcp::endpoint& e) { return isLocalAddress(e.address()); });
  if (plan.endpoints.empty())
    co_return ProxyRefusal{http::status::forbidden,
                           authority(request) + ": a local address nobody bound",
                           "net::ERR_ACCESS_DENIED"};
  auto bound = lookupBoundIp(dns_->hostIpBinding, request.host);
  const auto* access = dns_->kivAccess.isSet() ? dns_->kivAccess.get().get() : nullptr;
  plan.onStoredAddress = bound && *bound == target && access && access->addressFromStore;
  co_return plan;
}

void KivConnectProxy::closeTunnelsToStoredAddresses() {
  for (auto& [id, tunnel] : tunnels_) {
    if (!tunnel->onStoredAddress) continue;
    auto bound = lookupBoundIp(dns_->hostIpBinding, tunnel->host);
    if (bound && *bound == tunnel->address) continue;
    kivLogKey("[kiv-proxy] closing the tunnel to " + tunnel->host + " at the stored address " +
              tunnel->address);
    tunnel->close();
  }
}

void KivConnectProxy::noteDial(const ProxyRequest& request, const std::string& netError) {
  auto key = authority(request);
  if (netError.empty()) {
    dialFailures_.erase(key);
    return;
  }
  if (dialFailures_.size() >= kRememberedFailures && !dialFailures_.count(key))
    dialFailures_.erase(dialFailures_.begin());
  dialFailures_[key] = netError;
}

std::optional<std::string> KivConnectProxy::dialFailureOf(const std::string& host,
                                                          unsigned short port) const {
  auto found = dialFailures_.find(authority(host, port));
  if (found == dialFailures_.end()) return std::nullopt;
  return found->second;
}

void KivConnectProxy::noteRefusal(const ProxyRefusal& refusal) {
  int& logged = refusalsLogged_[static_cast<unsigned>(refusal.status)];
  if (logged > kLoggedRefusals) return;
  ++logged;
  auto code = std::to_string(static_cast<unsigned>(refusal.status));
  if (logged > kLoggedRefusals) {
    kivLogKey("[kiv-proxy] further " + code + " answers are not logged");
    return;
  }
  kivLogKey("[kiv-proxy] answered " + code + ": " + refusal.reason);
}

asio::awaitable<void> KivConnectProxy::refuse(tcp::socket& page, const ProxyRefusal& refusal) {
  noteRefusal(refusal);
  std::string answer = "HTTP/1.1 " + std::to_string(static_cast<unsigned>(refusal.status)) + " " +
                       std::string(http::obsolete_reason(refusal.status)) +
                       "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(page, asio::buffer(answer), kAsTuple);
  boost::system::error_code ignored;
  page.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace kiv
