#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "alidns/kiv_access_endpoint.hpp"
#include "platform/http/http_client.hpp"

namespace kiv {

class AliDnsClient;

// The bound address of a host: its own binding, or that of a host it is a
// subdomain of; the first match in insertion order wins.
std::optional<std::string> lookupBoundIp(const HostBindings& bindings, const std::string& host);

// How long a connection waits for a DoH answer about a host nothing is known
// of, before the system resolver takes it.
inline constexpr auto kDohHeadStart = std::chrono::milliseconds(500);

// Where a new connection for the URL goes: an address literal as is, a bound
// host to its bound address, another host to its DoH address (stored answers
// first, expired ones included; a new one waited for kDohHeadStart at most),
// and otherwise the host name itself for the system resolver. TLS and the Host
// header keep the host name.
boost::asio::awaitable<std::string> chooseBoundDialTarget(std::shared_ptr<AliDnsClient> client,
                                                          const HostBindings& bindings,
                                                          const Url& url);

// An HTTP client whose connections go where chooseBoundDialTarget says: no
// proxy, 8 connections per host, 10 seconds to connect, kept-alive connections
// closed after 30 idle seconds.
std::shared_ptr<HttpClient> createBoundHttpClient(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<AliDnsClient> client,
                                                  const HostBindings& bindings,
                                                  std::shared_ptr<boost::asio::ssl::context> tls);

// The shared client's face: it makes its bound client on first use and keeps it.
class AliDnsHttpAdapter {
 public:
  AliDnsHttpAdapter(boost::asio::any_io_executor executor, std::shared_ptr<AliDnsClient> client,
                    const HostBindings& bindings, std::shared_ptr<boost::asio::ssl::context> tls);

  boost::asio::awaitable<HttpResult> send(HttpRequest request);
  HttpClient& httpClient();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<AliDnsClient> client_;
  const HostBindings& bindings_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
  std::shared_ptr<HttpClient> http_;
};

std::shared_ptr<AliDnsHttpAdapter> buildAliDnsHttpAdapter(
    boost::asio::any_io_executor executor, std::shared_ptr<AliDnsClient> client,
    const HostBindings& bindings, std::shared_ptr<boost::asio::ssl::context> tls);

}  // namespace kiv
