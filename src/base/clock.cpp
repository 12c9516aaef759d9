#include "base/clock.hpp"

#include <algorithm>
#include <atomic>

namespace kiv {
namespace {

std::atomic<Clock::rep> offsetTicks{0};
std::atomic<bool> shifted{false};
// While frozen, the real clocks are read as they were at the freeze.
std::atomic<bool> frozen{false};
std::atomic<Clock::rep> frozenSteadyTicks{0};
std::atomic<std::chrono::system_clock::rep> frozenWallTicks{0};

std::chrono::steady_clock::duration realSteady() {
  if (frozen) return std::chrono::steady_clock::duration(frozenSteadyTicks.load());
  return std::chrono::steady_clock::now().time_since_epoch();
}

std::chrono::system_clock::time_point realWall() {
  if (frozen)
    return std::chrono::system_clock::time_point(
        std::chrono::system_clock::duration(frozenWallTicks.load()));
  return std::chrono::system_clock::now();
}
constexpr auto kShiftedPollStep = std::chrono::milliseconds(2);

}  // namespace

Clock::time_point Clock::now() noexcept {
  return time_point(realSteady() + duration(offsetTicks.load()));
}

std::chrono::system_clock::time_point Clock::wallNow() noexcept {
  return realWall() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                          duration(offsetTicks.load()));
}

void Clock::advance(duration by) noexcept {
  shifted = true;
  offsetTicks += by.count();
}

void Clock::freeze() noexcept {
  frozenSteadyTicks = std::chrono::steady_clock::now().time_since_epoch().count();
  frozenWallTicks = std::chrono::system_clock::now().time_since_epoch().count();
  frozen = true;
  shifted = true;
}

bool Clock::isShifted() noexcept {
  return shifted.load();
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::duration& d) {
  if (Clock::isShifted() && d > kShiftedPollStep) return kShiftedPollStep;
  return d;
}

Clock::duration ClockWaitTraits::to_wait_duration(const Clock::time_point& t) {
  return to_wait_duration(t - Clock::now());
}

std::int64_t toEpochMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::chrono::system_clock::time_point fromEpochMs(std::int64_t ms) {
  // Stored times come from files a user can edit: one outside what the clock
  // holds is taken as the nearest end of the range (the epoch, or about 2262), so
  // that neither this nor a later "now minus it" can overflow.
  using namespace std::chrono;
  constexpr auto kLatest = duration_cast<milliseconds>(system_clock::duration::max()).count();
  return system_clock::time_point(milliseconds(std::clamp<std::int64_t>(ms, 0, kLatest)));
}

}  // namespace kiv
