#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "alidns/ali_dns_doh.hpp"
#include "alidns/ali_dns_http_adapter.hpp"
#include "alidns/kiv_access_endpoint.hpp"
#include "alidns/set_once.hpp"
#include "base/observable.hpp"
#include "platform/settings.hpp"

namespace kiv {

class Preferences;

enum class DnsBootstrapStatus { loading, ready };

// The bootstrap's wait for the network ran out of time.
struct BootstrapTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Owns the process-wide resolution objects and decides where the access
// endpoint comes from: the stored snapshot, stored DoH answers, a fresh DoH
// query, or the fixed fallback site through the system resolver.
class DnsService : public std::enable_shared_from_this<DnsService> {
 public:
  static constexpr auto kBootstrapLimit = std::chrono::seconds(15);
  static constexpr auto kLoadFallbackDelay = std::chrono::seconds(20);
  static constexpr auto kInitialRefreshInterval = std::chrono::seconds(50);

  DnsService(boost::asio::any_io_executor executor, Settings settings, Preferences& preferences);
  ~DnsService();

  boost::asio::awaitable<void> setupAliDnsClient();
  // The stored endpoint alone, which needs no TLS set-up: whether it made the
  // service ready. Chromium can start from it before the DoH client exists.
  boost::asio::awaitable<bool> warmUpFromStoredEndpoint();
  // The stored DoH answers, once the DoH client is made.
  void warmUpFromStoredAnswers();
  // Once the site is known: opens the connection its first document will go over.
  void preconnectSite();
  boost::asio::awaitable<void> warmUpDnsBootstrapFromCache();
  void startLoadFallbackWatchdog();
  boost::asio::awaitable<void> runAliDnsBootstrap();
  boost::asio::awaitable<void> bootstrapAliDns(bool silent = false);
  boost::asio::awaitable<bool> _applyBootstrapFromCache(const std::string& suffix);
  boost::asio::awaitable<void> activateFixedSiteFallback(std::string reason);
  // The fixed site was taken while no browser could show the site: now that
  // one can, the site is looked for afresh.
  boost::asio::awaitable<void> lookForTheSiteAgain();
  boost::asio::awaitable<void> _bootstrapFixedSite();
  void markShellPageLoaded();
  // The site's main document has committed: however slowly the rest loads,
  // the site is alive, and the watchdog stands down for good.
  void markMainDocumentArrived();
  void setupEndpoint();

  std::string targetUrl() const;
  std::string targetHost() const;
  std::string kivFixedSiteOrigin() const;
  std::string siteLaunchUrl(std::optional<std::string> url = std::nullopt) const;
  std::string mainDocumentLoadUrl(std::optional<std::string> url = std::nullopt) const;

  // The DoH client's lines worth keeping: failures and non-200 answers.
  static bool dohLoggerAccepts(const std::string& line);

  const Settings& settings() const { return settings_; }

  Observable<DnsBootstrapStatus> dnsBootstrap{DnsBootstrapStatus::loading};
  SetOnce<std::shared_ptr<AliDnsClient>> aliDns{"aliDns"};
  SetOnce<std::shared_ptr<AliDnsHttpAdapter>> aliDnsHttp{"aliDnsHttp"};
  SetOnce<std::shared_ptr<KivAccessEndpointCacheStore>> kivEndpointCache{"kivEndpointCache"};
  SetOnce<std::shared_ptr<KivAccessEndpoint>> kivAccess{"kivAccess"};
  HostBindings hostIpBinding;
  bool fixedSiteMode = false;
  bool shellPageLoaded = false;
  bool mainDocumentArrived = false;
  bool aliDnsSetUp = false;
  std::shared_ptr<Timer> loadFallbackTimer;

 private:
  void cancelLoadFallbackTimer();

  boost::asio::any_io_executor executor_;
  Settings settings_;
  Preferences& preferences_;
};

// The process's one service, made at start-up.
DnsService& dnsService();
void installDnsService(std::shared_ptr<DnsService> service);

}  // namespace kiv
