#include "alidns/ali_dns_http_adapter.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "alidns/ali_dns_doh.hpp"
#include "base/kiv_log.hpp"
#include "base/shared_result.hpp"
#include "base/text.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

constexpr auto kBoundIdleTimeout = std::chrono::seconds(30);
// A dead or packet-dropping address costs a few seconds, as in a browser, not
// the system's minutes; TCP and TLS together.
constexpr auto kBoundConnectTimeout = std::chrono::seconds(10);
constexpr std::size_t kBoundConnectionsPerHost = 8;

}  // namespace

std::optional<std::string> lookupBoundIp(const HostBindings& bindings, const std::string& host) {
  for (const auto& [bound, ip] : bindings) {
    // The added dot keeps the match on whole labels: "a.chat.example" matches a binding of
    // "chat.example", "mychat.example" does not.
    if (host == bound || endsWith(host, "." + bound)) return ip;
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> addressOf(const std::optional<AliDnsRecord>& record) {
  if (record && !record->ips.empty() && isIpLiteral(record->ips.front()))
    return record->ips.front();
  return std::nullopt;
}

// Whether the system resolver knows an address, shared so that waiting for it
// can be given up; it fails when the resolver knows none.
std::shared_ptr<SharedResult<bool>> askSystemResolver(asio::any_io_executor executor,
                                                      const std::string& host) {
  auto known = std::make_shared<SharedResult<bool>>(executor);
  auto ask = [](std::string host) -> asio::awaitable<bool> {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    co_await resolver.async_resolve(host, "", asio::use_awaitable);
    co_return true;
  };
  asio::co_spawn(executor, ask(host), [known](std::exception_ptr error, bool) {
    if (error)
      known->fail(error);
    else
      known->set(true);
  });
  return known;
}

// DoH still being asked past the head start: whichever of it and the system
// resolver knows an address first. A host only DoH knows still gets there.
// When the system resolver knows it, the host name goes on, as it does when
// DoH knows nothing: the dialler then has all its addresses, and the connect
// proxy still keeps out the local ones that no answer of ours named.
asio::awaitable<std::string> firstToKnow(std::shared_ptr<AliDnsClient::PendingRecord> doh,
                                         std::string host) {
  using namespace asio::experimental::awaitable_operators;
  auto system = askSystemResolver(co_await asio::this_coro::executor, host);
  try {
    auto first = co_await (doh->wait() || system->wait());
    if (first.index() == 1) co_return host;
    co_return addressOf(std::get<0>(first)).value_or(host);
  } catch (const std::exception&) {
    co_return host;  // the system resolver failed, and so did DoH
  }
}

}  // namespace

asio::awaitable<std::string> chooseBoundDialTarget(std::shared_ptr<AliDnsClient> client,
                                                   const HostBindings& bindings, const Url& url) {
  const std::string& host = url.host;
  if (isIpLiteral(host)) co_return host;
  if (auto bound = lookupBoundIp(bindings, host)) {
    if (isIpLiteral(*bound)) co_return *bound;
    kivLogKey("[kiv] bound address of " + host + " is not an IP address: " + *bound +
              "; using the system resolver");
    co_return host;
  }
  // A stored answer serves at once; an expired one is asked again behind it,
  // so that the next connection goes where the service now says. A silent
  // service holds up a connection briefly, once.
  auto answer = co_await client->resolveForDial(host, kDohHeadStart);
  if (answer.stillAsking) co_return co_await firstToKnow(std::move(answer.stillAsking), host);
  co_return addressOf(answer.record).value_or(host);
}

std::shared_ptr<HttpClient> createBoundHttpClient(asio::any_io_executor executor,
                                                  std::shared_ptr<AliDnsClient> client,
                                                  const HostBindings& bindings,
                                                  std::shared_ptr<asio::ssl::context> tls) {
  HttpClientOptions options;
  options.idleTimeout = kBoundIdleTimeout;
  options.maxConnectionsPerHost = kBoundConnectionsPerHost;
  options.connectTimeout = kBoundConnectTimeout;
  options.tls = std::move(tls);
  options.chooseDialTarget = [client, &bindings](const Url& url) {
    return chooseBoundDialTarget(client, bindings, url);
  };
  return HttpClient::create(std::move(executor), std::move(options));
}

AliDnsHttpAdapter::AliDnsHttpAdapter(asio::any_io_executor executor,
                                     std::shared_ptr<AliDnsClient> client,
                                     const HostBindings& bindings,
                                     std::shared_ptr<asio::ssl::context> tls)
    : executor_(std::move(executor)),
      client_(std::move(client)),
      bindings_(bindings),
      tls_(std::move(tls)) {}

HttpClient& AliDnsHttpAdapter::httpClient() {
  // Made once and kept, so all requests share its connections.
  if (!http_) http_ = createBoundHttpClient(executor_, client_, bindings_, tls_);
  return *http_;
}

asio::awaitable<HttpResult> AliDnsHttpAdapter::send(HttpRequest request) {
  co_return co_await httpClient().send(std::move(request));
}

std::shared_ptr<AliDnsHttpAdapter> buildAliDnsHttpAdapter(asio::any_io_executor executor,
                                                          std::shared_ptr<AliDnsClient> client,
                                                          const HostBindings& bindings,
                                                          std::shared_ptr<asio::ssl::context> tls) {
  return std::make_shared<AliDnsHttpAdapter>(std::move(executor), std::move(client), bindings,
                                             std::move(tls));
}

}  // namespace kiv
