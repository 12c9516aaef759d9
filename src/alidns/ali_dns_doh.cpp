/*
 * Resolves names by sending signed queries to all configured DoH endpoints at once, and remembers
 * both answers and failures. Lookups try _memory first and otherwise go through startNetworkQuery,
 * which keeps one pending result per key in _inFlight so that callers share a query. Its coroutine
 * runs _fetch, which spreads over _fetchOne and readAnswer and follows CNAMEs, then updates
 * _memory, _lastResort, _failedAt and _silentAt. Successful answers are written to the cache store
 * in the background. restore fills the same maps from that store, so it belongs before the first
 * lookup.
 */
#include "alidns/ali_dns_doh.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <stdexcept>
#include <utility>

#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/http/http_client.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/settings.hpp"
#include "platform/sha256.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

constexpr auto kDohConnectTimeout = std::chrono::seconds(6);
constexpr auto kDohIdleTimeout = std::chrono::seconds(6);

// DNS data may write a name as "a.example."; without the dot it compares equal to the form kept in
// Lookup::asked, which the loop check in _fetch relies on.
std::string withoutTrailingDot(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

// The DNS record type numbers. Whatever is neither AAAA nor CNAME, in any letter case, counts as
// an A query.
int dnsTypeCode(const std::string& type) {
  auto upper = toUpper(type);
  if (upper == "AAAA") return 28;
  if (upper == "CNAME") return 5;
  return 1;
}

// Compared as a double, so 5 and 5.0 both match code 5. An element that is no object is passed
// over rather than failing the answer.
bool hasTypeCode(const Json& element, int code) {
  if (!element.is_object()) return false;
  auto it = element.find("type");
  return it != element.end() && it->is_number() && it->get<double>() == code;
}

// Throws on missing or non-string data, which makes _fetchOne discard the endpoint's whole answer,
// not just this element.
std::string dataOf(const Json& element) {
  auto it = element.find("data");
  if (it == element.end() || !it->is_string())
    throw std::runtime_error("answer \"data\" is not a string");
  return withoutTrailingDot(it->get<std::string>());
}

// An A record's first address becomes a host binding and so a resolver rule of
// Chromium's: a stored one that is not an IPv4 address must not come back.
std::optional<std::string> nonIpv4Address(const std::string& key, const AliDnsRecord& record) {
  // A key ending in "|AAAA" does not end in "|A", so IPv6 records pass unchecked. One bad address
  // is enough for restore to drop the whole record.
  if (!endsWith(key, "|A")) return std::nullopt;
  for (const auto& ip : record.ips) {
    if (!isIpv4Literal(ip)) return ip;
  }
  return std::nullopt;
}

std::chrono::system_clock::time_point expiryAfter(std::int64_t ttl) {
  // Whole milliseconds, so that the stored form gives back an equal record. The
  // TTL is the service's, unbounded: one beyond the clock's range ends at its end.
  using std::chrono::duration_cast, std::chrono::seconds, std::chrono::system_clock;
  constexpr auto kClockRangeSeconds = duration_cast<seconds>(system_clock::duration::max()).count();
  // The clamp has to come before the multiplication: a TTL near the 64-bit limit would overflow
  // when turned into milliseconds. A TTL of 60 adds 60000 ms; a negative one gives a record that
  // has already expired.
  auto ttlMs = std::clamp(ttl, -kClockRangeSeconds, kClockRangeSeconds) * 1000;
  return fromEpochMs(toEpochMs(Clock::wallNow()) + ttlMs);
}

}  // namespace

AliDnsConfig AliDnsConfig::fromSettings(const Settings& settings) {
  // Filled by position, so this order has to follow the order of the fields in AliDnsConfig.
  return {settings.dohAccountId, settings.dohAccessKeyId,        settings.dohAccessKeySecret,
          settings.dohEndpoints, settings.bootstrapDomainRecord, settings.extraCaFile};
}

std::shared_ptr<AliDnsClient> AliDnsClient::create(asio::any_io_executor executor,
                                                   AliDnsConfig config,
                                                   std::shared_ptr<AliDnsCacheStore> cacheStore,
                                                   Logger logger) {
  // The client must be owned by a shared_ptr from the start: its coroutines call shared_from_this,
  // which throws on an object that has no such owner.
  return std::shared_ptr<AliDnsClient>(new AliDnsClient(std::move(executor), std::move(config),
                                                        std::move(cacheStore), std::move(logger)));
}

AliDnsClient::AliDnsClient(asio::any_io_executor executor, AliDnsConfig config,
                           std::shared_ptr<AliDnsCacheStore> cacheStore, Logger logger)
    : executor_(std::move(executor)),
      config_(std::move(config)),
      cacheStore_(std::move(cacheStore)),
      logger_(std::move(logger)) {
  HttpClientOptions options;
  options.connectTimeout = kDohConnectTimeout;
  options.idleTimeout = kDohIdleTimeout;
  // Reads config_, since the config parameter has already been moved from.
  options.tls = makeClientTlsContext(config_.extraCaFile);
  _http = HttpClient::create(executor_, std::move(options));
}

void AliDnsClient::_log(const std::string& message) const {
  if (logger_) logger_("[ali-dns] " + message);
}

std::string AliDnsClient::signature(const AliDnsConfig& config, const std::string& ts,
                                    const std::string& name) {
  // The parts are joined without separators in exactly this order. ts and name must be the same
  // strings that the query carries, so _fetch hands one ts and name to both this and _fetchOne.
  return sha256Hex(config.accountId + config.accessKeySecret + ts + name + config.accessKeyId);
}

// Calls itself for each CNAME step. lookup is null on the outermost call and is then passed down,
// so the names already asked and the remaining queries count for the whole chain rather than for
// one step.
asio::awaitable<std::optional<AliDnsRecord>> AliDnsClient::_fetch(std::string name,
                                                                  std::string type,
                                                                  std::shared_ptr<Lookup> lookup) {
  auto self = shared_from_this();
  if (!lookup) lookup = std::make_shared<Lookup>();
  lookup->asked.insert(toLower(name));
  // The service refuses an unsigned query: none is sent, and the one cause is named once.
  if (config_.accessKeySecret.empty()) {
    // exchange returns the old value, so the message appears on the first refused lookup of this
    // client only.
    if (!std::exchange(secretMissingLogged_, true)) {
      _log(
          "lookups failed: no AccessKey secret is configured (\"dohAccessKeySecret\" in the "
          "settings file, or "
          "KESTRUNE_DOH_ACCESS_KEY_SECRET); no query is sent");
    }
    co_return std::nullopt;
  }
  _log("fetch " + name + " type=" + type);
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::wallNow().time_since_epoch())
          .count();
  // Unix time in whole seconds: 1700000000123456 microseconds become "1700000000".
  std::string ts = std::to_string(micros / 1000 / 1000);
  std::string key = signature(config_, ts, name);

  std::vector<std::shared_ptr<SharedResult<EndpointAnswer>>> answers;
  for (const auto& endpoint : config_.dohEndpoints) {
    // The budget counts queries, not names: with two endpoints each name costs two. When it runs
    // out, the answers to queries already sent are still awaited below.
    if (lookup->queriesLeft == 0) {
      _log("lookup stopped at " + name + ": " + std::to_string(kMaxLookupQueries) +
           " queries used");
      break;
    }
    --lookup->queriesLeft;
    auto pending = std::make_shared<SharedResult<EndpointAnswer>>(executor_);
    // Kept in the order of the configured endpoints, which is their order of preference in the
    // loop over said.
    answers.push_back(pending);
    asio::co_spawn(executor_, _fetchOne(endpoint, name, type, ts, key),
                   [pending](std::exception_ptr error, EndpointAnswer answer) {
                     // A failure still sets a result, an empty one; otherwise the wait below would
                     // not end.
                     pending->set(error ? EndpointAnswer{} : std::move(answer));
                   });
  }
  std::vector<EndpointAnswer> said;
  // The queries already run side by side, so waiting for them in turn takes as long as the slowest
  // one. A quick first endpoint therefore still waits for the others.
  for (auto& pending : answers) said.push_back(co_await pending->wait());

  // The first endpoint's answer wins whenever it gave one, whatever the order
  // of arrival; a CNAME target counts as that endpoint's answer once followed.
  // Endpoints that agree on a target share one chase, and a name already asked
  // in this lookup is not asked again, so loops end.
  for (auto& answer : said) {
    if (answer.record) co_return std::move(answer.record);
    if (!answer.cnameTarget || lookup->asked.contains(toLower(*answer.cnameTarget))) continue;
    _log(name + " CNAME -> " + *answer.cnameTarget + ", resolve A");
    // If the first endpoint gives only a CNAME and the second an address, the CNAME is chased
    // first; the second's address is used only when that chase finds nothing.
    if (auto record = co_await _fetch(*answer.cnameTarget, type, lookup)) co_return record;
  }
  co_return std::nullopt;
}

asio::awaitable<AliDnsClient::EndpointAnswer> AliDnsClient::_fetchOne(
    std::string endpoint, std::string name, std::string type, std::string ts, std::string key) {
  auto self = shared_from_this();
  EndpointAnswer said;
  try {
    auto url = Url::parse(endpoint);
    if (!url) throw std::runtime_error("invalid endpoint URL");
    url->setQueryParams({{"name", name},
                         {"type", type},
                         {"uid", config_.accountId},
                         {"ak", config_.accessKeyId},
                         {"ts", ts},
                         {"key", key}});
    HttpRequest request;
    request.url = url->toString();
    request.timeout = requestTimeout;
    auto result = co_await _http->send(std::move(request));
    // Thrown only to reach the catch below, so that transport errors, invalid JSON and malformed
    // answers are all logged and end as an empty answer.
    if (!result.ok()) throw std::runtime_error(result.error);
    if (result.response->status != 200) {
      _log(endpoint + " -> HTTP " + std::to_string(result.response->status));
      co_return said;
    }
    auto answer = Json::parse(result.response->body);
    if (!answer.is_object()) co_return said;
    said.record = readAnswer(endpoint, name, type, answer, said.cnameTarget);
  } catch (const std::exception& e) {
    _log(endpoint + " -> " + e.what());
    co_return EndpointAnswer{};
  }
  co_return said;
}

// Returns a record, or nothing with cnameTarget set when the name has to be followed, or nothing
// at all. A malformed answer throws instead. If an A answer lists a CNAME and two addresses, the
// addresses make the record and the CNAME is ignored.
std::optional<AliDnsRecord> AliDnsClient::readAnswer(const std::string& endpoint,
                                                     const std::string& name,
                                                     const std::string& type, const Json& answer,
                                                     std::optional<std::string>& cnameTarget) {
  Json elements = answer.value("Answer", Json());
  // A missing "Answer" and a null one both mean no records; any other non-array is an error.
  if (elements.is_null()) elements = Json::array();
  if (!elements.is_array()) throw std::runtime_error("\"Answer\" is not an array");

  int code = dnsTypeCode(type);
  std::vector<std::string> data;
  std::int64_t ttl = 60;
  for (const auto& element : elements) {
    if (!hasTypeCode(element, code)) continue;
    data.push_back(dataOf(element));
    auto ttlValue = element.find("TTL");
    if (ttlValue == element.end() || ttlValue->is_null()) continue;
    if (!ttlValue->is_number_integer())
      throw std::runtime_error("answer \"TTL\" is not an integer");
    // The last matching element with a TTL decides: 300 followed by 30 gives 30. If none carries
    // one, the 60 above stays.
    ttl = ttlValue->get<std::int64_t>();
  }
  // Only the first CNAME is taken. A query of type "CNAME" does not come here with such an
  // element, as its data is then already filled.
  if (data.empty() && type == "A") {
    for (const auto& element : elements) {
      if (!hasTypeCode(element, 5)) continue;
      cnameTarget = dataOf(element);
      return std::nullopt;
    }
  }
  if (data.empty()) {
    auto status = answer.contains("Status") ? jsonAsText(answer.at("Status")) : "null";
    _log(endpoint + " -> " + status + " no " + type + " answer for " + name);
    return std::nullopt;
  }
  // Logged before the next line moves data away.
  _log("fetch ok " + name + " type=" + type + " -> " + data.front());
  return AliDnsRecord{name, type, std::move(data), ttl, expiryAfter(ttl)};
}

std::optional<AliDnsRecord> AliDnsClient::cachedOf(const std::string& name, const std::string& type,
                                                   bool allowStale) const {
  const AliDnsRecord* record = _memory.find(_ck(name, type));
  if (!record) return std::nullopt;
  // An expired record stays in _memory and is handed out only to callers that accept a stale one.
  if (!record->expired() || allowStale) return record->copyWith();
  return std::nullopt;
}

asio::awaitable<std::optional<AliDnsRecord>> AliDnsClient::resolve(std::string name,
                                                                   bool useCache) {
  // Skips the cached answer but not the safety net: the query may join one in flight, and if it
  // fails a remembered record can still come back.
  if (!useCache) co_return co_await _resolveFromNetwork(name, true);
  if (auto fresh = cachedOf(name)) co_return fresh;
  auto key = _ck(name, "A");
  if (auto stale = cachedOf(name, "A", true)) {
    if (recentlyFailed(key)) {
      _log("stale A for " + name + ", no answer within the last " +
           std::to_string(kFailureRecheck.count()) + " s, not asking again yet");
    } else {
      _log("stale A for " + name + ", revalidate in background");
      // No fallback here, because the caller already gets the stale record; a failure just marks
      // the key, which holds off the next attempt for kFailureRecheck.
      spawnDetached(executor_, _resolveFromNetwork(name, false));
    }
    co_return stale;
  }
  if (recentlyFailed(key)) {
    auto lastResort = lastResortOf(key);
    _log("no answer for " + name + " within the last " + std::to_string(kFailureRecheck.count()) +
         " s, not asking again yet" +
         (lastResort ? "; last resort -> " + lastResort->ips.front() : ""));
    co_return lastResort;
  }
  co_return co_await _resolveFromNetwork(name, true);
}

asio::awaitable<AliDnsClient::DialAnswer> AliDnsClient::resolveForDial(std::string name,
                                                                       Clock::duration headStart) {
  auto self = shared_from_this();
  auto key = _ck(name, "A");
  // resolve can answer these cases at once, from memory or from the last resort, so no head start
  // is needed.
  if (cachedOf(name, "A", true) || recentlyFailed(key)) {
    // A named local: GCC 12 loses brace-initialised temporaries across a co_await.
    auto known = co_await resolve(name);
    co_return DialAnswer{std::move(known), nullptr};
  }
  auto inFlight = _inFlight.find(key);
  auto pending =
      inFlight != _inFlight.end() ? inFlight->second : startNetworkQuery(name, "A", true);
  // Any name's failure counts here, not just this one's, so a service that is down delays only the
  // first dials.
  if (serviceLatelySilent()) headStart = Clock::duration::zero();
  Timer patience(executor_, headStart);
  using namespace asio::experimental::awaitable_operators;
  // Whichever ends first cancels the other wait. The query runs in a coroutine of its own, so
  // running out of patience ends the waiting and not the query.
  auto first = co_await (pending->wait() || patience.async_wait(asio::use_awaitable));
  // This answer may be empty, meaning the query failed; the null second part tells the caller that
  // nothing more will come.
  if (first.index() == 0) co_return DialAnswer{std::get<0>(std::move(first)), nullptr};
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(headStart).count();
  _log("no answer for " + name + " within " + std::to_string(millis) +
       " ms; the system resolver is asked too");
  // The pending query goes along, so that the caller can still take its late answer.
  co_return DialAnswer{std::nullopt, pending};
}

bool AliDnsClient::serviceLatelySilent() const {
  return _silentAt && Clock::now() - *_silentAt < kFailureRecheck;
}

bool AliDnsClient::recentlyFailed(const std::string& key) const {
  auto it = _failedAt.find(key);
  return it != _failedAt.end() && Clock::now() - it->second < kFailureRecheck;
}

std::optional<AliDnsRecord> AliDnsClient::lastResortOf(const std::string& key) const {
  const AliDnsRecord* stored = _lastResort.find(key);
  if (!stored || stored->ips.empty()) return std::nullopt;
  auto record = stored->copyWith();
  // Marked on the copy only; the stored record stays as it was.
  record.lastResort = true;
  return record;
}

std::shared_ptr<AliDnsClient::PendingRecord> AliDnsClient::startNetworkQuery(
    const std::string& name, const std::string& type, bool fallBack) {
  auto key = _ck(name, type);
  auto pending = std::make_shared<PendingRecord>(executor_);
  // Registered before the coroutine starts, so that later callers find it and the completion
  // handler can remove it. An entry already there would be replaced, which is why callers look in
  // _inFlight first.
  _inFlight[key] = pending;
  // Captures nothing and takes everything as parameters: captures live in the lambda object, which
  // is gone once this function returns, while the coroutine goes on.
  auto chain = [](std::shared_ptr<AliDnsClient> self, std::string name, std::string type,
                  std::string key, bool fallBack) -> asio::awaitable<std::optional<AliDnsRecord>> {
    auto record = co_await self->_fetch(name, type);
    if (record) {
      self->_silentAt.reset();
      self->_failedAt.erase(key);
      // Must happen before _persist, which lays _lastResort over _memory and would otherwise store
      // the old record in place of the new one.
      self->_lastResort.remove(key);
      self->_memory.set(key, *record);
      self->_persist();
      co_return record;
    }
    self->_failedAt[key] = Clock::now();
    self->_silentAt = Clock::now();
    if (!fallBack) co_return std::nullopt;
    const AliDnsRecord* known = self->_memory.find(key);
    // A record in memory serves even when expired; only without one does the older last resort
    // come in.
    if (known && !known->ips.empty()) co_return known->copyWith();
    auto lastResort = self->lastResortOf(key);
    if (lastResort) {
      auto age =
          std::chrono::duration_cast<std::chrono::seconds>(Clock::wallNow() - lastResort->expireAt);
      self->_log("lookup of " + name + " type=" + type +
                 " failed; last resort: stored answer expired " + std::to_string(age.count()) +
                 " s ago -> " + lastResort->ips.front());
    }
    co_return lastResort;
  };
  asio::co_spawn(executor_, chain(shared_from_this(), name, type, key, fallBack),
                 [self = shared_from_this(), key, pending](std::exception_ptr error,
                                                           std::optional<AliDnsRecord> record) {
                   // A later query for the same key may have replaced this one
                   // after clearInFlight; leave that one registered.
                   auto it = self->_inFlight.find(key);
                   if (it != self->_inFlight.end() && it->second == pending)
                     self->_inFlight.erase(it);
                   // Set after the entry is removed, so that a woken caller asking again starts a
                   // new query instead of finding this finished one.
                   pending->set(error ? std::nullopt : std::move(record));
                 });
  return pending;
}

asio::awaitable<std::optional<AliDnsRecord>> AliDnsClient::_resolveFromNetwork(
    std::string name, bool fallbackToStale) {
  auto self = shared_from_this();
  auto it = _inFlight.find(_ck(name, "A"));
  if (it != _inFlight.end()) {
    // Holds the result itself, since the map entry may be erased during the wait. A joined query
    // keeps the fallback choice of whoever started it; fallbackToStale has no effect then.
    auto shared = it->second;
    co_return co_await shared->wait();
  }
  auto pending = startNetworkQuery(name, "A", fallbackToStale);
  co_return co_await pending->wait();
}

asio::awaitable<std::optional<std::string>> AliDnsClient::resolveCname() {
  // Asks the network, or joins a running query, even when a fresh CNAME is in memory; the
  // remembered one serves only if the query fails.
  auto record = co_await _resolveCnameFromNetwork();
  if (record && !record->ips.empty()) co_return record->ips.front();
  co_return std::nullopt;
}

asio::awaitable<std::optional<AliDnsRecord>> AliDnsClient::_resolveCnameFromNetwork() {
  auto self = shared_from_this();
  const auto& name = config_.domainRecordName;
  std::shared_ptr<PendingRecord> pending;
  auto it = _inFlight.find(_ck(name, "CNAME"));
  if (it != _inFlight.end()) {
    pending = it->second;
  } else {
    pending = startNetworkQuery(name, "CNAME", true);
  }
  co_return co_await pending->wait();
}

void AliDnsClient::clearInFlight() {
  // Running queries are not stopped: they still answer their waiters and update the maps, but the
  // next caller starts a new one.
  _inFlight.clear();
}

void AliDnsClient::_persist() {
  auto save = [](std::shared_ptr<AliDnsClient> self,
                 AliDnsRecordMap copy) -> asio::awaitable<void> {
    try {
      // A failed save is only logged, so the answer in memory stays usable.
      co_await self->cacheStore_->save(std::move(copy));
    } catch (const std::exception& e) {
      self->_log(std::string("persist failed: ") + e.what());
    }
  };
  // Answers past maxStale stay stored: they are a later run's last resort too.
  auto copy = _memory;
  for (const auto& [key, record] : _lastResort) copy.set(key, record);
  spawnDetached(executor_, save(shared_from_this(), std::move(copy)));
}

asio::awaitable<void> AliDnsClient::restore() {
  auto self = shared_from_this();
  if (_restored) co_return;
  try {
    auto stored = co_await cacheStore_->load();
    auto now = Clock::wallNow();
    for (const auto& [key, record] : stored) {
      if (auto bad = nonIpv4Address(key, record)) {
        _log("restore failed for " + key + ": " + toJsonText(Json(*bad)) +
             " is not an IPv4 address; dropped");
        continue;
      }
      // A record in _lastResort is invisible to cachedOf, so resolve asks the network before using
      // it, whereas a younger expired one in _memory is served at once.
      if (now - record.expireAt > maxStale) {
        _lastResort.set(key, record);
      } else {
        _memory.set(key, record);
      }
    }
    _log("restored " + std::to_string(_memory.size()) + " records from cache store");
    if (!_lastResort.empty()) {
      _log("kept " + std::to_string(_lastResort.size()) + " records past maxStale as last resort");
    }
  } catch (const std::exception& e) {
    _log(std::string("restore failed: ") + e.what());
  }
  // Set after a failed load too, so a later call does not try again.
  _restored = true;
}

}  // namespace kiv
