#include "base/clock.hpp"

#include <atomic>

namespace kiv {
namespace {

std::atomic<Clock::rep> offsetTicks{0};
std::atomic<bool> shifted{false};
constexpr auto kShiftedPollStep = std::chrono::milliseconds(2);

}  // namespace

Clock::time_point Clock::now() noexcept {
  auto real = std::chrono::steady_clock::now().time_since_epoch();
  return time_point(real + duration(offsetTicks.load()));
}

std::chrono::system_clock::time_point Clock::wallNow() noexcept {
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(
             duration(offsetTicks.load()));
}

void Clock::advance(duration by) noexcept {
  shifted = true;
  offsetTicks += by.count();
}

bool Clock::isShifted() noexcept { return shifted.load(); }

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
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

}  // namespace kiv
