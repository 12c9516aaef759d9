// Kestrune: start-up. Reads the settings, opens the log and the preferences,
// finds the site's access endpoint and opens the site through it.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_log.hpp"
#include "base/spawn.hpp"
#include "platform/paths.hpp"
#include "platform/preferences.hpp"
#include "platform/settings.hpp"

namespace {

constexpr auto kEntryRequestLimit = std::chrono::seconds(15);

boost::asio::awaitable<int> openSite(std::shared_ptr<kiv::DnsService> service) {
  co_await service->setupAliDnsClient();
  co_await service->warmUpDnsBootstrapFromCache();
  co_await service->runAliDnsBootstrap();
  kiv::HttpRequest request;
  request.url = service->mainDocumentLoadUrl();
  request.timeout = kEntryRequestLimit;
  auto result = co_await service->aliDnsHttp.get()->send(request);
  if (!result.ok()) {
    kiv::kivLogKey("[kiv-webview] main document failed: " + result.error);
    co_return 1;
  }
  kiv::kivLogKey("[kiv] site " + request.url + " answered HTTP " + std::to_string(result.response->status) +
                 " (" + std::to_string(result.response->body.size()) + " bytes)");
  co_return 0;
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
  auto folder = dataRoot ? *dataRoot / "Kestrune" : std::filesystem::temp_directory_path() / "Kestrune";
  kiv::openKivPreferences(folder / "shared_preferences.json");

  boost::asio::io_context context;
  auto service = std::make_shared<kiv::DnsService>(context.get_executor(), settings, kiv::kivPreferences());
  kiv::installDnsService(service);
  int status = 1;
  boost::asio::co_spawn(context, openSite(service), [&](std::exception_ptr error, int result) {
    if (error) kiv::logUncaught(error);
    else status = result;
    context.stop();
  });
  context.run();
  std::cout << "log: " << kiv::kivLogFilePath().string() << std::endl;
  return status;
}
