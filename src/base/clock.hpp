#pragma once

#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/wait_traits.hpp>
#include <chrono>

namespace kiv {

// The program's one source of time. It reads the system clocks, shifted by an
// offset that only tests move (advance), so that every timer and expiry of the
// program can be driven forward without real waiting.
struct Clock {
  using duration = std::chrono::steady_clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
  static std::chrono::system_clock::time_point wallNow() noexcept;

  // Test hooks. advance moves both clocks forward; freeze stops them, so that
  // only advance moves them. Once either is used, timers poll in short steps so
  // that they notice the change.
  static void advance(duration by) noexcept;
  static void freeze() noexcept;
  static bool isShifted() noexcept;
};

struct ClockWaitTraits {
  static Clock::duration to_wait_duration(const Clock::duration& d);
  static Clock::duration to_wait_duration(const Clock::time_point& t);
};

using Timer = boost::asio::basic_waitable_timer<Clock, ClockWaitTraits>;

// Milliseconds since the Unix epoch of a wall-clock time.
std::int64_t toEpochMs(std::chrono::system_clock::time_point t);
std::chrono::system_clock::time_point fromEpochMs(std::int64_t ms);

}  // namespace kiv
