#pragma once

#include <boost/asio/io_context.hpp>
#include <memory>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "platform/preferences.hpp"

namespace kiv::fuzz {

// A service whose site is resolved to 127.0.0.9, as in a running shell, so
// that the code under test binds and admits hosts as it would there.
struct ResolvedSite {
  boost::asio::io_context io;
  Preferences preferences{"/nonexistent/kestrune-fuzz/shared_preferences.json"};
  std::shared_ptr<DnsService> dns =
      std::make_shared<DnsService>(io.get_executor(), Settings{}, preferences);
  std::shared_ptr<KivAccessEndpoint> endpoint = std::make_shared<KivAccessEndpoint>(
      io.get_executor(), dns->hostIpBinding, nullptr, EndpointNames{});

  ResolvedSite() {
    endpoint->host = "site.fuzz";
    endpoint->ip = "127.0.0.9";
    dns->kivAccess.set(endpoint);
  }
};

}  // namespace kiv::fuzz
