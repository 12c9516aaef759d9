// kestrune-doctor: checks, step by step, that the site can be reached the way
// the client reaches it, with the client's own settings and code.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <iostream>

#include "alidns/dns_service.hpp"
#include "base/kiv_log.hpp"
#include "base/paths.hpp"
#include "base/spawn.hpp"
#include "cli/command_line.hpp"
#include "doctor/doctor.hpp"
#include "platform/preferences.hpp"

namespace {

// Both texts go into the help text built at the top of main; this one says what the program does.
constexpr std::string_view kSummary =
    "Checks, step by step, that the site can be reached the way kestrune reaches\n"
    "it, with the same settings, and reports each step.\n";

// These numbers are the values runDoctor returns, which main passes on unchanged, and 64 belongs
// to a command line that was not understood.
constexpr std::string_view kExitStatus =
    "Exit status:\n"
    "  0   the site answered through its bound address\n"
    "  1   no DoH endpoint answered (or the check itself failed)\n"
    "  2   the bootstrap records could not be fetched\n"
    "  4   TLS to the bound address did not verify for the site's host\n"
    "  5   the site did not answer through the bound address\n"
    "  64  the arguments were not understood\n";

}  // namespace

int main(int argc, char** argv) {
  auto commandLine = kiv::parseCommandLine(argc, argv);
  auto help = kiv::helpText("kestrune-doctor", kSummary, kExitStatus);
  if (auto status =
          kiv::answerCommandLine(commandLine, "kestrune-doctor", help, std::cout, std::cerr))
    return *status;
  std::signal(SIGPIPE, SIG_IGN);
  auto loaded = commandLine.settingsFile ? kiv::loadSettingsFrom(commandLine.settingsFile)
                                         : kiv::loadSettings();
  std::cout << "Kestrune doctor\n[0] settings: "
            << (loaded.file ? loaded.file->string() : std::string("built-in (no settings file)"))
            << "\n";
  for (const auto& problem : loaded.problems) std::cout << "    ! " << problem << "\n";
  auto dataRoot = kiv::userDataRoot(loaded.settings.dataDir);
  auto folder = kiv::kestruneDataFolder(dataRoot);
  std::cout << "    log: " << (folder / "kiv.log").string() << "\n"
            << "    preferences: " << (folder / "shared_preferences.json").string() << std::endl;
  kiv::initKivFileLogging(dataRoot);
  kiv::Preferences preferences(folder / "shared_preferences.json");

  boost::asio::io_context context;
  auto service =
      std::make_shared<kiv::DnsService>(context.get_executor(), loaded.settings, preferences);
  int status = 1;
  boost::asio::co_spawn(context, kiv::runDoctor(service, std::cout),
                        [&](std::exception_ptr error, int result) {
                          if (error)
                            kiv::logUncaught(error);
                          else
                            status = result;
                          context.stop();
                        });
  context.run();
  std::cout << (status == 0 ? "result: OK" : "result: FAILED") << std::endl;
  return status;
}
