#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "alidns/kiv_access_endpoint_cache.hpp"
#include "base/clock.hpp"
#include "base/ordered_map.hpp"

namespace kiv {

class AliDnsClient;

// Host name to bound IPv4 address text, in insertion order.
using HostBindings = OrderedMap<std::string>;

// A failure of the endpoint's own state, such as both records missing.
struct StateError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The names the endpoint reads and binds.
struct EndpointNames {
  std::string domainRecord;                 // CNAME: the site's current host
  std::string addressRecord;                // A: the site's addresses
  std::vector<std::string> companionHosts;  // the player page's host, then the chat host
};

// Where the site is now: its host, the address that host is bound to, kept
// fresh by a periodic refresh and remembered between runs.
class KivAccessEndpoint : public std::enable_shared_from_this<KivAccessEndpoint> {
 public:
  static constexpr auto kMinRefresh = std::chrono::seconds(30);
  static constexpr auto kMaxRefresh = std::chrono::seconds(600);
  static constexpr std::int64_t kSnapshotTtl = 60;

  KivAccessEndpoint(boost::asio::any_io_executor executor, HostBindings& bindings,
                    std::shared_ptr<KivAccessEndpointCacheStore> cacheStore, EndpointNames names);
  ~KivAccessEndpoint();

  bool isReady() const;
  std::string targetUrl() const;

  void _apply(const std::string& host, const std::string& ip, std::int64_t cnameTtl,
              std::int64_t aTtl, bool fromCache = false, bool persistEndpoint = true);
  bool applyFromCache(AliDnsClient& client);
  boost::asio::awaitable<bool> applyFromEndpointCache();
  boost::asio::awaitable<void> refresh(std::shared_ptr<AliDnsClient> client);
  boost::asio::awaitable<void> _refreshFromNetwork(std::shared_ptr<AliDnsClient> client);
  void scheduleRefresh(std::shared_ptr<AliDnsClient> client);
  void applyFixed(const std::string& host, const std::optional<std::string>& ip);
  bool matchesHost(const std::optional<std::string>& h) const;
  void bindCompanionHost(const std::string& h);
  void _bindVideoCompanionHosts(const std::string& ip);
  bool refreshScheduled() const { return _refreshTimer != nullptr; }

  HostBindings& bindings;
  std::shared_ptr<KivAccessEndpointCacheStore> cacheStore;
  std::optional<std::string> host;
  std::optional<std::string> ip;
  bool isFixed = false;
  // The address came from what an earlier run stored (a snapshot or DoH answers)
  // and no answer of this run has replaced it yet.
  bool addressFromStore = false;
  Clock::duration refreshInterval = std::chrono::seconds(50);
  std::function<void()> onChanged;

 private:
  void cancelRefresh();

  boost::asio::any_io_executor executor_;
  EndpointNames names_;
  std::shared_ptr<Timer> _refreshTimer;
};

}  // namespace kiv
