#include "alidns/ali_dns_http_adapter.hpp"

#include "alidns/ali_dns_doh.hpp"
#include "alidns/kiv_log.hpp"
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
    if (host == bound || endsWith(host, "." + bound)) return ip;
  }
  return std::nullopt;
}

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
  // so that the next connection goes where the service now says.
  auto record = co_await client->resolve(host);
  if (record && !record->ips.empty() && isIpLiteral(record->ips.front()))
    co_return record->ips.front();
  co_return host;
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
