/*
 * Finds out where the site is and keeps that answer in one process-wide service. Control runs from
 * cheap to costly: the stored endpoint, then stored DoH answers, then a fresh DoH query under a
 * time limit, and at last the fixed site through the system resolver. Results land in the shared
 * endpoint object, and dnsBootstrap turns ready once a host can be used. setupAliDnsClient must
 * have run before anything that reads aliDns. While fixedSiteMode is set it overrides the endpoint
 * in every URL getter, and a watchdog timer can switch it on when no page arrives.
 */
#include "alidns/dns_service.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "alidns/kiv_site_debug.hpp"
#include "base/kiv_log.hpp"
#include "base/spawn.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/http/tls_context.hpp"
#include "platform/preferences.hpp"

namespace kiv {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::shared_ptr<DnsService> processService;

std::string withoutTrailingSlashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

// The preferences are kept by reference and also handed to the cache stores, so they must outlive
// the service.
DnsService::DnsService(asio::any_io_executor executor, Settings settings, Preferences& preferences)
    : executor_(std::move(executor)), settings_(std::move(settings)), preferences_(preferences) {}

DnsService::~DnsService() {
  cancelLoadFallbackTimer();
}

// A line with "-> HTTP" is kept unless it also holds "-> 200", so "-> HTTP 503" passes, while a
// line with "failed" passes whatever else it says.
bool DnsService::dohLoggerAccepts(const std::string& line) {
  return contains(line, "failed") || (contains(line, "-> HTTP") && !contains(line, "-> 200"));
}

// Both the endpoint warm-up and the client set-up call this, in either order; the later call
// returns at once and leaves the existing endpoint in place.
void DnsService::setupEndpoint() {
  if (kivAccess.isSet()) return;
  kivEndpointCache.set(std::make_shared<SharedPrefsKivAccessEndpointCacheStore>(
      preferences_, "kiv_access_endpoint_v1"));
  // The endpoint stores a reference to hostIpBinding and writes its bindings there, so the map
  // must live as long as the endpoint applies addresses.
  auto endpoint = std::make_shared<KivAccessEndpoint>(
      executor_, hostIpBinding, kivEndpointCache.get(),
      EndpointNames{settings_.bootstrapDomainRecord, settings_.bootstrapAddressRecord,
                    settings_.companionHosts});
  endpoint->refreshInterval = kInitialRefreshInterval;
  kivAccess.set(endpoint);
}

asio::awaitable<void> DnsService::setupAliDnsClient() {
  auto self = shared_from_this();
  if (aliDnsSetUp) co_return;
  setupEndpoint();
  auto answers = std::make_shared<SharedPrefsAliDnsCacheStore>(preferences_, "ali_dns_cache_v1");
  aliDns.set(AliDnsClient::create(executor_, AliDnsConfig::fromSettings(settings_), answers,
                                  [](const std::string& line) {
                                    if (dohLoggerAccepts(line)) kivLogKey(line);
                                  }));
  // The stored answers are restored before this coroutine returns, so a caller that has awaited it
  // can go straight on to warmUpFromStoredAnswers.
  co_await aliDns.get()->restore();
  aliDnsHttp.set(buildAliDnsHttpAdapter(executor_, aliDns.get(), hostIpBinding,
                                        makeClientTlsContext(settings_.extraCaFile)));
  // Set last, so a true flag means that both the client and its HTTP adapter exist.
  aliDnsSetUp = true;
}

asio::awaitable<bool> DnsService::warmUpFromStoredEndpoint() {
  auto self = shared_from_this();
  setupEndpoint();
  // Applying a stored endpoint would clear the endpoint's isFixed mark, so nothing is loaded while
  // the fixed site is in use.
  if (fixedSiteMode) co_return false;
  // A named local: GCC 12 miscompiles co_await inside a conditional expression.
  bool applied = co_await kivAccess.get()->applyFromEndpointCache();
  if (!applied) co_return false;
  dnsBootstrap.set(DnsBootstrapStatus::ready);
  kivLogKey("[alidns] ready from endpoint cache (warm-up) " + targetUrl());
  co_return true;
}

// Needs kivAccess and aliDns to be set already. It leaves the status as it was when the stored
// answers do not hold both records.
void DnsService::warmUpFromStoredAnswers() {
  if (fixedSiteMode || !kivAccess.get()->applyFromCache(*aliDns.get())) return;
  dnsBootstrap.set(DnsBootstrapStatus::ready);
  kivLogKey("[alidns] ready from DoH cache (warm-up) " + targetUrl());
}

// Chromium asks for the site's first document most of a second after it is
// spawned. The connection that document goes over is opened meanwhile, so that
// its TCP and TLS round trips to a distant site are not waited for then.
void DnsService::preconnectSite() {
  // The adapter exists only after setupAliDnsClient, and before the status is ready there may be
  // no host to connect to; either way the call does nothing.
  if (fixedSiteMode || !aliDnsHttp.isSet() || dnsBootstrap.value() != DnsBootstrapStatus::ready)
    return;
  // The same function that builds the document's address is used here, so the connection goes to
  // the host the document will come from.
  auto url = mainDocumentLoadUrl();
  if (url.empty()) return;
  // The lambda captures nothing and takes its arguments by value: the coroutine outlives this
  // function, and its frame then owns the adapter and the URL.
  auto open = [](std::shared_ptr<AliDnsHttpAdapter> http,
                 std::string url) -> asio::awaitable<void> {
    if (auto failure = co_await http->httpClient().preconnect(url)) {
      kivLogKey("[alidns] early connection to " + url + " failed: " + *failure);
    }
  };
  spawnDetached(executor_, open(aliDnsHttp.get(), std::move(url)));
}

asio::awaitable<void> DnsService::warmUpDnsBootstrapFromCache() {
  auto self = shared_from_this();
  bool stored = co_await warmUpFromStoredEndpoint();
  if (!stored) warmUpFromStoredAnswers();
}

// Tries the snapshot before the DoH answers and stops at the first that applies. It does not touch
// dnsBootstrap, which is left to the caller; the suffix only marks the log lines.
asio::awaitable<bool> DnsService::_applyBootstrapFromCache(const std::string& suffix) {
  auto self = shared_from_this();
  if (co_await kivAccess.get()->applyFromEndpointCache()) {
    kivLogKey("[alidns] ready from endpoint cache" + suffix + " " + targetUrl());
    co_return true;
  }
  if (kivAccess.get()->applyFromCache(*aliDns.get())) {
    kivLogKey("[alidns] ready from DoH cache" + suffix + " " + targetUrl());
    co_return true;
  }
  co_return false;
}

// Throws BootstrapTimeout when time runs out with no cached answers, or the refresh's own error
// when that fails first. A silent run leaves dnsBootstrap alone, so a page already showing is not
// set back to loading.
asio::awaitable<void> DnsService::bootstrapAliDns(bool silent) {
  auto self = shared_from_this();
  auto access = kivAccess.get();
  auto dns = aliDns.get();
  if (!silent) dnsBootstrap.set(DnsBootstrapStatus::loading);

  // The refresh runs on its own, so that running out of time here does not stop it.
  // Its failure is carried as a value: `||` waits for the first *success*, and a
  // thrown failure would leave the race to the limit.
  auto refreshed = std::make_shared<SharedResult<std::exception_ptr>>(executor_);
  // The completion handler shares ownership of the result, so a refresh that ends after the limit
  // still has somewhere to write.
  asio::co_spawn(executor_, access->refresh(dns),
                 [refreshed](std::exception_ptr error) { refreshed->set(error); });
  Timer limit(executor_, kBootstrapLimit);
  auto outcome = co_await (refreshed->wait() || limit.async_wait(asio::use_awaitable));
  // Index 0 means the refresh ended first, and a null exception pointer there means success. Index
  // 1 means the 15 seconds passed, after which cached answers are accepted in its place.
  if (outcome.index() == 0) {
    if (auto error = std::get<0>(outcome)) std::rethrow_exception(error);
  } else {
    dns->clearInFlight();
    if (!access->applyFromCache(*dns)) {
      throw BootstrapTimeout("no DoH answer within " + std::to_string(kBootstrapLimit.count()) +
                             " s");
    }
    kivLogKey("[alidns] bootstrap timeout, using cache");
  }
  // Reached after a fresh answer and after a cached one alike, so a start from the cache also gets
  // its periodic refresh.
  access->scheduleRefresh(dns);
  if (!silent) dnsBootstrap.set(DnsBootstrapStatus::ready);
  kivLogKey("[alidns] ready " + targetUrl() + " @ " + access->ip.value_or("null"));
}

// Ends with the service ready on stored data, on a fresh answer or on the fixed site. The stored
// data is tried again after a failure, because the client may have gained answers in the meantime.
asio::awaitable<void> DnsService::runAliDnsBootstrap() {
  auto self = shared_from_this();
  if (fixedSiteMode) {
    co_await _bootstrapFixedSite();
    co_return;
  }
  auto recoverFromCache = [this](const std::string& suffix) -> asio::awaitable<bool> {
    if (!co_await _applyBootstrapFromCache(suffix)) co_return false;
    dnsBootstrap.set(DnsBootstrapStatus::ready);
    kivAccess.get()->scheduleRefresh(aliDns.get());
    co_return true;
  };
  // Stored data makes the service ready without waiting for the network; the silent bootstrap then
  // looks for a newer address in the background.
  if (co_await recoverFromCache("")) {
    spawnQuietly(executor_, bootstrapAliDns(true));
    co_return;
  }
  // The outcome is carried out of the try block in these two variables because co_await is not
  // allowed inside a catch handler.
  std::string failure;
  bool timedOut = false;
  try {
    co_await bootstrapAliDns();
    spawnQuietly(executor_, bootstrapAliDns(true));
    co_return;
  } catch (const BootstrapTimeout& e) {
    failure = e.what();
    timedOut = true;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  aliDns.get()->clearInFlight();
  if (timedOut) {
    if (co_await recoverFromCache("(timeout)")) {
      kivLogKey("[alidns] timeout recovered from cache");
      co_return;
    }
    kivLogKey("[alidns] bootstrap timeout, fallback fixed site: " + failure);
    co_await activateFixedSiteFallback("bootstrap timeout");
    co_return;
  }
  if (co_await recoverFromCache("(error)")) {
    kivLogKey("[alidns] error recovered from cache: " + failure);
    co_return;
  }
  kivLogKey("[alidns] bootstrap failed, fallback fixed site: " + failure);
  std::string reason = "bootstrap failed: " + failure;
  co_await activateFixedSiteFallback(reason);
}

// The reason is taken by value because the watchdog runs this coroutine detached, when the
// caller's string may be gone.
asio::awaitable<void> DnsService::activateFixedSiteFallback(std::string reason) {
  auto self = shared_from_this();
  if (fixedSiteMode) co_return;
  // Set before the first suspension, so a second call that comes while the lookup is under way
  // returns at once.
  fixedSiteMode = true;
  cancelLoadFallbackTimer();
  kivLogKey("[kiv] fallback fixed site: " + reason + " -> " + settings_.fixedSiteUrl);
  co_await _bootstrapFixedSite();
}

asio::awaitable<void> DnsService::lookForTheSiteAgain() {
  auto self = shared_from_this();
  if (!fixedSiteMode) co_return;
  // Must be cleared before the bootstrap runs, which would otherwise take its fixed-site branch
  // again.
  fixedSiteMode = false;
  kivLogKey("[kiv] browser installed: looking for the site again instead of the fixed site");
  co_await runAliDnsBootstrap();
}

asio::awaitable<void> DnsService::_bootstrapFixedSite() {
  auto self = shared_from_this();
  dnsBootstrap.set(DnsBootstrapStatus::loading);
  kivLogKey("[kiv-debug] fixed site bootstrap " + settings_.fixedSiteUrl);
  auto host = kivFixedSiteHost(settings_.fixedSiteUrl);
  std::optional<std::string> address;
  asio::ip::tcp::resolver resolver(executor_);
  // as_tuple hands the error back as a value, so a failed lookup does not throw. The fixed site is
  // still applied, only without an address, and the service still becomes ready.
  auto [ec, results] =
      co_await resolver.async_resolve(host, "", asio::as_tuple(asio::use_awaitable));
  if (ec) {
    kivLogKey("[kiv-debug] system lookup failed: " + ec.message());
  } else if (!results.empty()) {
    address = results.begin()->endpoint().address().to_string();
  }
  kivAccess.get()->applyFixed(host, address);
  dnsBootstrap.set(DnsBootstrapStatus::ready);
  kivLogKey("[kiv-debug] ready " + targetUrl() + " (system-dns, no DoH bind)");
}

// Calling it again restarts the full delay, since the running timer is cancelled first. Once a
// page or main document has arrived it arms nothing.
void DnsService::startLoadFallbackWatchdog() {
  if (fixedSiteMode || shellPageLoaded || mainDocumentArrived) return;
  cancelLoadFallbackTimer();
  loadFallbackTimer = std::make_shared<Timer>(executor_, kLoadFallbackDelay);
  // A weak pointer keeps the pending timer from holding the service alive.
  std::weak_ptr<DnsService> weak = weak_from_this();
  loadFallbackTimer->async_wait([weak](boost::system::error_code ec) {
    auto self = weak.lock();
    // The flags are checked again because a cancel that comes after the timer has expired cannot
    // recall a handler already queued, which then runs without an error code.
    if (ec || !self || self->shellPageLoaded || self->mainDocumentArrived || self->fixedSiteMode)
      return;
    spawnDetached(self->executor_, self->activateFixedSiteFallback("load timeout 20s"));
  });
}

void DnsService::markShellPageLoaded() {
  if (shellPageLoaded) return;
  shellPageLoaded = true;
  cancelLoadFallbackTimer();
}

void DnsService::markMainDocumentArrived() {
  if (mainDocumentArrived) return;
  mainDocumentArrived = true;
  cancelLoadFallbackTimer();
}

void DnsService::cancelLoadFallbackTimer() {
  if (loadFallbackTimer) loadFallbackTimer->cancel();
  loadFallbackTimer.reset();
}

std::string DnsService::kivFixedSiteOrigin() const {
  // The kiv:: prefix picks the free function; the bare name would find this member, which takes no
  // argument.
  return kiv::kivFixedSiteOrigin(settings_.fixedSiteUrl);
}

// Empty until the endpoint is set and ready, so callers must expect an empty text.
std::string DnsService::targetUrl() const {
  if (fixedSiteMode) return kivFixedSiteOrigin();
  return kivAccess.isSet() ? kivAccess.get()->targetUrl() : "";
}

std::string DnsService::targetHost() const {
  if (fixedSiteMode) return kivFixedSiteHost(settings_.fixedSiteUrl);
  return kivAccess.isSet() ? kivAccess.get()->host.value_or("") : "";
}

// Adds or replaces ref=ios in the query. A blank text, one that does not parse and one whose ref
// is already "ios" come back as they are, apart from trimming.
std::string DnsService::siteLaunchUrl(std::optional<std::string> url) const {
  std::string text = trim(url.value_or(targetUrl()));
  if (text.empty()) return text;
  auto parsed = Url::parse(text);
  if (!parsed) return text;
  auto params = parsed->queryParams();
  // One value per name, as a map of the query would hold it.
  std::vector<std::pair<std::string, std::string>> unique;
  // The last value wins but keeps the first one's place: "a=1&b=2&a=3" becomes "a=3&b=2", and then
  // "a=3&b=2&ref=ios".
  for (auto& param : params) {
    auto it = std::find_if(unique.begin(), unique.end(),
                           [&](const auto& p) { return p.first == param.first; });
    if (it == unique.end())
      unique.push_back(param);
    else
      it->second = param.second;
  }
  auto ref =
      std::find_if(unique.begin(), unique.end(), [](const auto& p) { return p.first == "ref"; });
  if (ref != unique.end() && ref->second == "ios") return text;
  if (ref != unique.end())
    ref->second = "ios";
  else
    unique.emplace_back("ref", "ios");
  parsed->setQueryParams(unique);
  return parsed->toString();
}

std::string DnsService::mainDocumentLoadUrl(std::optional<std::string> url) const {
  std::string text = url.value_or(targetUrl());
  if (text.empty()) return text;
  if (url && withoutTrailingSlashes(*url) != withoutTrailingSlashes(targetUrl())) return *url;
  return siteLaunchUrl(text);
}

DnsService& dnsService() {
  if (!processService) throw std::logic_error("dnsService used before it was installed");
  return *processService;
}

// The service must be owned by a shared_ptr, because its coroutines call shared_from_this. A
// reference got earlier from dnsService() does not keep a replaced service alive.
void installDnsService(std::shared_ptr<DnsService> service) {
  processService = std::move(service);
}

}  // namespace kiv
