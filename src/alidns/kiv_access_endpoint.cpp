/*
 * Holds the site's current host and address and writes them into the shared host bindings. Cached
 * answers, the stored snapshot and network answers all pass through _apply, which also sets the
 * next refresh interval from the record lifetimes. A one-shot timer repeats the network query and
 * arms itself again after each pass, until it is cancelled or replaced. applyFixed stops that loop
 * and puts a fixed host in place of the resolved one.
 */
#include "alidns/kiv_access_endpoint.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alidns/ali_dns_doh.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"

namespace kiv {
namespace asio = boost::asio;

KivAccessEndpoint::KivAccessEndpoint(asio::any_io_executor executor, HostBindings& bindings,
                                     std::shared_ptr<KivAccessEndpointCacheStore> cacheStore,
                                     EndpointNames names)
    : bindings(bindings),
      cacheStore(std::move(cacheStore)),
      executor_(std::move(executor)),
      names_(std::move(names)) {}

KivAccessEndpoint::~KivAccessEndpoint() {
  cancelRefresh();
}

// A fixed host counts as ready without an address, since applyFixed stores an empty one when the
// lookup gave none.
bool KivAccessEndpoint::isReady() const {
  return host.has_value() && (isFixed || (ip && !ip->empty()));
}

std::string KivAccessEndpoint::targetUrl() const {
  return isReady() ? "https://" + *host : "";
}

void KivAccessEndpoint::_apply(const std::string& newHost, const std::string& newIp,
                               std::int64_t cnameTtl, std::int64_t aTtl, bool fromCache,
                               bool persistEndpoint) {
  // The shorter lifetime counts, held between 30 and 600 seconds: 300 and 20 give 30, while 3600
  // and 900 give 600.
  auto ttl = std::chrono::seconds(
      std::clamp<std::int64_t>(std::min(cnameTtl, aTtl), kMinRefresh.count(), kMaxRefresh.count()));
  refreshInterval = ttl;
  // Compared before the fields are overwritten, so that onChanged fires for a new host or address
  // but not for a new lifetime alone.
  bool changed = host != newHost || ip != newIp;
  isFixed = false;
  addressFromStore = fromCache;
  // The former host is unbound first, or it would stay tied to an old address after the site
  // moves.
  if (host) bindings.remove(*host);
  host = newHost;
  ip = newIp;
  bindings.set(newHost, newIp);
  _bindVideoCompanionHosts(newIp);
  kivLogKey("[kiv] host=" + newHost + " ip=" + newIp + (fromCache ? " (cache)" : ""));
  if (persistEndpoint && cacheStore) spawnDetached(executor_, cacheStore->save(newHost, newIp));
  if (changed && onChanged) onChanged();
}

void KivAccessEndpoint::_bindVideoCompanionHosts(const std::string& boundIp) {
  for (const auto& companion : names_.companionHosts) bindings.set(companion, boundIp);
}

// Needs both records; if either is missing it returns false and changes nothing. The CNAME target
// is read from the ips list like an address.
bool KivAccessEndpoint::applyFromCache(AliDnsClient& client) {
  auto cname = client.cachedOf(names_.domainRecord, "CNAME", true);
  auto address = client.cachedOf(names_.addressRecord, "A", true);
  if (!cname || cname->ips.empty() || !address || address->ips.empty()) return false;
  _apply(cname->ips.front(), address->ips.front(), cname->ttl, address->ttl, true, false);
  return true;
}

asio::awaitable<bool> KivAccessEndpoint::applyFromEndpointCache() {
  auto self = shared_from_this();
  if (!cacheStore) co_return false;
  auto snapshot = co_await cacheStore->load();
  if (!snapshot) co_return false;
  // The snapshot carries no lifetime, so 60 seconds stands for both. The last argument keeps what
  // was just loaded from being saved again.
  _apply(snapshot->host, snapshot->ip, kSnapshotTtl, kSnapshotTtl, true, false);
  kivLogKey("[kiv] endpoint cache host=" + snapshot->host + " ip=" + snapshot->ip);
  co_return true;
}

// With cached answers it returns at once and asks the network in the background, so a network
// failure reaches the caller only when the cache had nothing.
asio::awaitable<void> KivAccessEndpoint::refresh(std::shared_ptr<AliDnsClient> client) {
  if (applyFromCache(*client)) {
    spawnDetached(executor_, _refreshFromNetwork(client));
    co_return;
  }
  co_await _refreshFromNetwork(client);
}

asio::awaitable<void> KivAccessEndpoint::_refreshFromNetwork(std::shared_ptr<AliDnsClient> client) {
  auto self = shared_from_this();
  // Both records at once: the CNAME in the background while the A record is awaited.
  auto cnamePending = std::make_shared<SharedResult<std::optional<std::string>>>(executor_);
  asio::co_spawn(executor_, client->resolveCname(),
                 [cnamePending](std::exception_ptr error, std::optional<std::string> target) {
                   // A failed CNAME query becomes an empty result, which leads to the cached
                   // answers below instead of throwing here.
                   cnamePending->set(error ? std::nullopt : std::move(target));
                 });
  auto address = co_await client->resolve(names_.addressRecord, false);
  auto target = co_await cnamePending->wait();

  if (target && !target->empty()) {
    if (address && !address->ips.empty()) {
      // Read only for the record's lifetime; 60 seconds is used when the cache has no entry.
      auto fresh = client->cachedOf(names_.domainRecord, "CNAME");
      _apply(*target, address->ips.front(), fresh ? fresh->ttl : 60, address->ttl);
      co_return;
    }
    // With one record lacking, host and address are both taken from the cache, and only a missing
    // cached pair is an error.
    if (!applyFromCache(*client)) throw StateError("DoH A 解析失败: " + names_.addressRecord);
    co_return;
  }
  if (!applyFromCache(*client)) throw StateError("DoH CNAME 解析失败: " + names_.domainRecord);
}

void KivAccessEndpoint::scheduleRefresh(std::shared_ptr<AliDnsClient> client) {
  cancelRefresh();
  auto timer = std::make_shared<Timer>(executor_, refreshInterval);
  _refreshTimer = timer;
  std::weak_ptr<KivAccessEndpoint> weak = weak_from_this();
  timer->async_wait([weak, timer, client](boost::system::error_code ec) {
    auto self = weak.lock();
    // A handler already queued when its timer was cancelled gets no error code, so the timer's
    // identity tells whether this loop is still the current one.
    if (ec || !self || self->_refreshTimer != timer) return;
    auto pass = [](std::shared_ptr<KivAccessEndpoint> self, std::shared_ptr<AliDnsClient> client,
                   std::shared_ptr<Timer> timer) -> asio::awaitable<void> {
      // A failed pass is only logged, so the loop goes on with the interval it had.
      try {
        co_await self->_refreshFromNetwork(client);
      } catch (const std::exception& e) {
        kivLogKey(std::string("[kiv] refresh failed: ") + e.what());
      }
      // Re-arm only when nothing cancelled or replaced this loop meanwhile.
      if (self->_refreshTimer == timer) self->scheduleRefresh(client);
    };
    spawnDetached(self->executor_, pass(self, client, timer));
  });
}

void KivAccessEndpoint::cancelRefresh() {
  if (_refreshTimer) _refreshTimer->cancel();
  // Dropping the pointer also stops a pass already under way from arming the next timer.
  _refreshTimer.reset();
}

void KivAccessEndpoint::applyFixed(const std::string& fixedHost,
                                   const std::optional<std::string>& fixedIp) {
  // A refresh still scheduled would later call _apply and replace the fixed host.
  cancelRefresh();
  isFixed = true;
  addressFromStore = false;
  if (host) bindings.remove(*host);
  host = fixedHost;
  ip = fixedIp.value_or("");
  kivLogKey("[kiv-debug] applyFixed host=" + fixedHost + " ip=" + fixedIp.value_or("system"));
  if (onChanged) onChanged();
}

bool KivAccessEndpoint::matchesHost(const std::optional<std::string>& h) const {
  if (!host || !h || h->empty()) return false;
  // The added dot keeps look-alikes out: for host "a.example", "x.a.example" matches and
  // "xa.example" does not.
  return *h == *host || endsWith(*h, "." + *host);
}

void KivAccessEndpoint::bindCompanionHost(const std::string& h) {
  if (!ip || ip->empty() || h.empty()) return;
  auto lower = toLower(h);
  const std::string* bound = bindings.find(lower);
  // An unchanged binding returns early, which also keeps repeated calls out of the log.
  if (bound && *bound == *ip) return;
  bindings.set(lower, *ip);
  kivLogKey("[kiv] bind companion host=" + lower + " ip=" + *ip);
}

}  // namespace kiv
