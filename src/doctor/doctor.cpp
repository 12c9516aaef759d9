#include "doctor/doctor.hpp"

#include <chrono>
#include <memory>
#include <string>

#include "alidns/dns_service.hpp"
#include "base/kiv_log.hpp"
#include "platform/http/connection.hpp"
#include "platform/http/tls_context.hpp"

namespace kiv {
namespace asio = boost::asio;

namespace {

constexpr auto kTlsCheckLimit = std::chrono::seconds(10);
constexpr auto kSiteRequestLimit = std::chrono::seconds(15);

long long millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

// Asks one endpoint for the domain record and reports what came back.
asio::awaitable<bool> checkEndpoint(DnsService& service, const std::string& endpoint,
                                    std::ostream& out) {
  auto config = AliDnsConfig::fromSettings(service.settings());
  config.dohEndpoints = {endpoint};
  std::string lastLine;
  auto probe = AliDnsClient::create(co_await asio::this_coro::executor, config, nullptr,
                                    [&lastLine](const std::string& line) { lastLine = line; });
  auto start = std::chrono::steady_clock::now();
  auto record = co_await probe->_fetch(config.domainRecordName, "CNAME");
  if (record) {
    out << "    " << endpoint << ": reached, " << millisSince(start) << " ms\n";
  } else {
    out << "    " << endpoint << ": NOT usable after " << millisSince(start) << " ms (" << lastLine
        << ")\n";
  }
  co_return record.has_value();
}

asio::awaitable<std::string> checkTls(DnsService& service, const std::string& host,
                                      const std::string& ip) {
  auto executor = co_await asio::this_coro::executor;
  auto tls = makeClientTlsContext(service.settings().extraCaFile);
  auto abort = std::make_shared<AbortState>();
  Timer limit(executor, kTlsCheckLimit);
  limit.async_wait([abort](boost::system::error_code ec) {
    if (!ec) abort->abort(HttpFailure::timedOut, "timed out");
  });
  try {
    auto connection = co_await Connection::open(executor, ip, 443, tls.get(), host, *abort);
    co_return "";
  } catch (const std::exception& e) {
    co_return e.what();
  }
}

}  // namespace

asio::awaitable<int> runDoctor(std::shared_ptr<DnsService> service, std::ostream& out) {
  const auto& settings = service->settings();
  out << "[1] DoH endpoints ("
      << (settings.hasDohSecret() ? "secret configured, not shown" : "NO secret configured")
      << ")\n";
  int usable = 0;
  for (const auto& endpoint : settings.dohEndpoints)
    usable += co_await checkEndpoint(*service, endpoint, out);
  if (usable == 0) {
    out << "FAILED at step 1: no DoH endpoint answered\n";
    co_return 1;
  }

  co_await service->setupAliDnsClient();
  auto access = service->kivAccess.get();
  auto dns = service->aliDns.get();
  try {
    co_await access->_refreshFromNetwork(dns);
  } catch (const std::exception& e) {
    out << "FAILED at step 2: bootstrap records: " << e.what() << "\n";
    co_return 2;
  }
  auto cname = dns->cachedOf(settings.bootstrapDomainRecord, "CNAME", true);
  auto address = dns->cachedOf(settings.bootstrapAddressRecord, "A", true);
  out << "[2] bootstrap records: " << settings.bootstrapDomainRecord << " CNAME -> "
      << (cname ? cname->ips.front() : "(none)") << "; " << settings.bootstrapAddressRecord
      << " A -> " << (address ? address->ips.front() : "(none)") << "\n";

  std::string host = access->host.value_or("");
  std::string ip = access->ip.value_or("");
  out << "[3] endpoint: host " << host << " bound to " << ip << "\n";

  auto tlsFailure = co_await checkTls(*service, host, ip);
  if (!tlsFailure.empty()) {
    out << "FAILED at step 4: TLS to " << ip << ":443 as " << host << ": " << tlsFailure << "\n";
    co_return 4;
  }
  out << "[4] TLS to " << ip << ":443 verifies for " << host << "\n";

  HttpRequest request;
  request.url = service->siteLaunchUrl();
  request.timeout = kSiteRequestLimit;
  auto result = co_await service->aliDnsHttp.get()->send(request);
  if (!result.ok()) {
    out << "FAILED at step 5: site " << request.url << ": " << result.error << "\n";
    co_return 5;
  }
  out << "[5] site " << request.url << " answered HTTP " << result.response->status << " through "
      << ip << "\n";
  co_return 0;
}

}  // namespace kiv
