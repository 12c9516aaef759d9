#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "alidns/ali_dns_persistent_cache.hpp"
#include "alidns/ali_dns_record.hpp"
#include "base/clock.hpp"
#include "base/shared_result.hpp"

namespace kiv {

class HttpClient;
struct Settings;

// What the DoH client needs to know about the service and the bootstrap records.
struct AliDnsConfig {
  std::string accountId;
  std::string accessKeyId;
  std::string accessKeySecret;  // only ever fed into the signature
  std::vector<std::string> dohEndpoints;
  std::string domainRecordName;  // the CNAME that names the site's current domain
  std::string extraCaFile;

  static AliDnsConfig fromSettings(const Settings& settings);
};

// The program's own resolver: signed JSON DNS-over-HTTPS queries to all
// endpoints at once, answers kept in memory (stale ones served while a fresh
// one is fetched), concurrent askers sharing one query, answers persisted.
class AliDnsClient : public std::enable_shared_from_this<AliDnsClient> {
 public:
  using Logger = std::function<void(const std::string&)>;
  using PendingRecord = SharedResult<std::optional<AliDnsRecord>>;

  static constexpr auto kRequestTimeout = std::chrono::seconds(6);
  static constexpr auto kMaxStale = std::chrono::seconds(86'400);
  // One lookup sends at most this many queries, counted over all endpoints and
  // every step of a CNAME chase.
  static constexpr int kMaxLookupQueries = 8;
  // After a lookup gave nothing, resolve() does not ask the network for that
  // name again for this long: callers get what memory holds, the last resort,
  // or nothing.
  static constexpr auto kFailureRecheck = std::chrono::seconds(30);

  static std::shared_ptr<AliDnsClient> create(boost::asio::any_io_executor executor,
                                              AliDnsConfig config,
                                              std::shared_ptr<AliDnsCacheStore> cacheStore,
                                              Logger logger);

  boost::asio::awaitable<std::optional<AliDnsRecord>> resolve(std::string name,
                                                              bool useCache = true);
  // What a connection about to be dialled learnt in its head start: a record
  // (or nothing), or the query still under way.
  struct DialAnswer {
    std::optional<AliDnsRecord> record;
    std::shared_ptr<PendingRecord> stillAsking;
  };
  // For a connection that has the system resolver to fall back on: as resolve,
  // but a name with nothing in memory waits for the service at most
  // `headStart`, and not at all while the service's last query gave nothing.
  boost::asio::awaitable<DialAnswer> resolveForDial(std::string name, Clock::duration headStart);
  std::optional<AliDnsRecord> cachedOf(const std::string& name, const std::string& type = "A",
                                       bool allowStale = false) const;
  boost::asio::awaitable<std::optional<std::string>> resolveCname();
  void clearInFlight();
  boost::asio::awaitable<void> restore();

  const AliDnsConfig& config() const { return config_; }
  Clock::duration requestTimeout = kRequestTimeout;
  Clock::duration maxStale = kMaxStale;

  // What one endpoint said: a record, or the target of an A answer that held
  // only a CNAME, or neither.
  struct EndpointAnswer {
    std::optional<AliDnsRecord> record;
    std::optional<std::string> cnameTarget;
  };
  // The queries of one lookup, shared by every step of its CNAME chase.
  struct Lookup {
    int queriesLeft = kMaxLookupQueries;
    std::set<std::string> asked;  // lower-cased names, so a loop ends at the first repeat
  };

  // The steps behind the operations above, open to tests.
  boost::asio::awaitable<std::optional<AliDnsRecord>> _fetch(std::string name, std::string type,
                                                             std::shared_ptr<Lookup> lookup = {});
  boost::asio::awaitable<EndpointAnswer> _fetchOne(std::string endpoint, std::string name,
                                                   std::string type, std::string ts,
                                                   std::string key);
  boost::asio::awaitable<std::optional<AliDnsRecord>> _resolveFromNetwork(std::string name,
                                                                          bool fallbackToStale);
  boost::asio::awaitable<std::optional<AliDnsRecord>> _resolveCnameFromNetwork();
  // One endpoint's answer body, parsed: its record, or the CNAME target of an A
  // answer that held only a CNAME; throws std::runtime_error on a malformed answer.
  std::optional<AliDnsRecord> readAnswer(const std::string& endpoint, const std::string& name,
                                         const std::string& type, const Json& answer,
                                         std::optional<std::string>& cnameTarget);
  void _persist();
  void _log(const std::string& message) const;
  std::size_t inFlightCount() const { return _inFlight.size(); }

  static std::string _ck(const std::string& name, const std::string& type) {
    return name + "|" + type;
  }
  // The service's signature: SHA-256 of account id, secret, ts, name and key id.
  static std::string signature(const AliDnsConfig& config, const std::string& ts,
                               const std::string& name);

 private:
  AliDnsClient(boost::asio::any_io_executor executor, AliDnsConfig config,
               std::shared_ptr<AliDnsCacheStore> cacheStore, Logger logger);

  // Starts the one network query of a key. When it gives nothing and
  // fallBack is set, the answer is the remembered record, else the last resort.
  std::shared_ptr<PendingRecord> startNetworkQuery(const std::string& name, const std::string& type,
                                                   bool fallBack);
  bool recentlyFailed(const std::string& key) const;
  bool serviceLatelySilent() const;
  std::optional<AliDnsRecord> lastResortOf(const std::string& key) const;

  boost::asio::any_io_executor executor_;
  // When the service last gave nothing to a query; reset by an answer.
  std::optional<Clock::time_point> _silentAt;
  AliDnsConfig config_;
  std::shared_ptr<AliDnsCacheStore> cacheStore_;
  Logger logger_;
  AliDnsRecordMap _memory;
  // Stored answers that expired more than maxStale ago: kept out of memory, and
  // handed out only when the service gives nothing for their name.
  AliDnsRecordMap _lastResort;
  std::map<std::string, Clock::time_point> _failedAt;
  std::map<std::string, std::shared_ptr<PendingRecord>> _inFlight;
  bool _restored = false;
  bool secretMissingLogged_ = false;
  std::shared_ptr<HttpClient> _http;
};

}  // namespace kiv
