#include "base/kiv_startup_timeline.hpp"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "base/kiv_log.hpp"

namespace kiv {
namespace {

// Taken while the program is being initialised, before main runs.
const auto processStart = std::chrono::steady_clock::now();

std::mutex timelineMutex;
std::set<std::string, std::less<>> loggedSteps;
bool ended = false;

}  // namespace

void logStartupStep(std::string_view step) {
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - processStart).count();
  {
    std::lock_guard lock(timelineMutex);
    if (ended || !loggedSteps.emplace(step).second) return;
    ended = step == "site loaded";
  }
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "+%.3f s", seconds);
  kivLogKey("[kiv] start-up " + std::string(elapsed) + ": " + std::string(step));
}

}  // namespace kiv
