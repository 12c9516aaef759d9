// Stands the test world up and keeps it running until interrupted.
#include <csignal>
#include <iostream>

#include "world.hpp"

int main(int argc, char** argv) {
  std::filesystem::path folder =
      argc > 1 ? argv[1] : std::filesystem::temp_directory_path() / "kestrune-testworld";
  // Blocked before the world exists, because new threads inherit the mask. A signal that comes
  // during start-up stays pending until sigwait() takes it, instead of ending the process.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    kiv::testworld::World world(folder, {.siteAddress = kiv::testworld::kSiteAddress,
                                         .fixedSite = true,
                                         .cdnAddress = kiv::testworld::kCdnAddress,
                                         .featuredMatch = true});
    std::cout << "test world up; settings: " << world.settingsFile().string() << std::endl;
    int received = 0;
    // Returning from here leaves the block and runs the world's destructor, which the signals'
    // default action would have skipped.
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    std::cerr << "cannot start the test world: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
