// Kestrune: start-up. Reads the settings, opens the log and the preferences,
// then resolves the site's bootstrap records through DoH and prints them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>

#include "alidns/ali_dns_doh.hpp"
#include "alidns/kiv_log.hpp"
#include "platform/paths.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"
#include "base/spawn.hpp"

namespace {

boost::asio::awaitable<int> resolveBootstrapRecords(std::shared_ptr<kiv::AliDnsClient> dns,
                                                    std::string addressRecord) {
  co_await dns->restore();
  auto target = co_await dns->resolveCname();
  auto addresses = co_await dns->resolve(addressRecord, false);
  kiv::kivLogKey("[kiv] site host=" + target.value_or("(none)") + " ip=" +
                 (addresses && !addresses->ips.empty() ? addresses->ips.front() : "(none)"));
  co_return target && addresses ? 0 : 1;
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);  // a peer closing a socket is an error value, not the end
  auto loaded = kiv::loadSettings();
  kiv::installSettings(loaded.settings);
  const auto& settings = kiv::kivSettings();
  auto dataRoot = kiv::userDataRoot(settings.dataDir);
  kiv::initKivFileLogging(dataRoot);
  for (const auto& problem : loaded.problems) kiv::kivLogKey("[kiv] " + problem);
  if (dataRoot) kiv::openKivPreferences(*dataRoot / "Kestrune" / "shared_preferences.json");
  else kiv::openKivPreferences(std::filesystem::temp_directory_path() / "kestrune-preferences.json");

  boost::asio::io_context context;
  auto store = std::make_shared<kiv::SharedPrefsAliDnsCacheStore>(kiv::kivPreferences(), "ali_dns_cache_v1");
  auto dns = kiv::AliDnsClient::create(context.get_executor(), kiv::AliDnsConfig::fromSettings(settings),
                                       store, [](const std::string& line) { kiv::kivLogKey(line); });
  int status = 1;
  boost::asio::co_spawn(context, resolveBootstrapRecords(dns, settings.bootstrapAddressRecord),
                        [&](std::exception_ptr error, int result) {
                          if (error) kiv::logUncaught(error);
                          else status = result;
                        });
  context.run();
  std::cout << "log: " << kiv::kivLogFilePath().string() << std::endl;
  return status;
}
