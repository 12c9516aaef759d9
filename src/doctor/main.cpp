// kestrune-doctor: checks, step by step, that the site can be reached the way
// the client reaches it, with the client's own settings and code.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>

#include "alidns/dns_service.hpp"
#include "alidns/kiv_log.hpp"
#include "base/spawn.hpp"
#include "doctor/doctor.hpp"
#include "platform/paths.hpp"
#include "platform/preferences.hpp"

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto loaded = kiv::loadSettings();
  std::cout << "Kestrune doctor\n[0] settings: "
            << (loaded.file ? loaded.file->string() : std::string("built-in (no settings file)")) << "\n";
  for (const auto& problem : loaded.problems) std::cout << "    ! " << problem << "\n";
  auto dataRoot = kiv::userDataRoot(loaded.settings.dataDir);
  auto folder = kiv::kestruneDataFolder(dataRoot);
  std::cout << "    log: " << (folder / "kiv.log").string() << "\n"
            << "    preferences: " << (folder / "shared_preferences.json").string() << std::endl;
  kiv::initKivFileLogging(dataRoot);
  kiv::Preferences preferences(folder / "shared_preferences.json");

  boost::asio::io_context context;
  auto service = std::make_shared<kiv::DnsService>(context.get_executor(), loaded.settings, preferences);
  int status = 1;
  boost::asio::co_spawn(context, kiv::runDoctor(service, std::cout), [&](std::exception_ptr error, int result) {
    if (error) kiv::logUncaught(error);
    else status = result;
    context.stop();
  });
  context.run();
  std::cout << (status == 0 ? "result: OK" : "result: FAILED") << std::endl;
  return status;
}
