#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "base/clock.hpp"

namespace kiv::test {

// Once a test has moved the clock, the loop's timers must be looked at again: the
// reactor's own wake-up was set from the real clock before the move, and may be
// far off. A timer due now is the earliest of all, so setting it re-arms that
// wake-up, and every timer the move has made due fires with it.
inline void wakeTimers(boost::asio::io_context& context) {
  if (!Clock::isShifted()) return;
  auto due = std::make_shared<Timer>(context, Clock::now());
  due->async_wait([due](const boost::system::error_code&) {});
}

// Runs the loop until `done` holds, or fails the test after `limit` of real time.
inline void runUntil(boost::asio::io_context& context, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  context.restart();
  wakeTimers(context);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test loop timed out");
    context.run_one_for(std::chrono::milliseconds(5));
    context.restart();
  }
}

// Runs the loop for a stretch of real time, for work that should get going.
inline void runFor(boost::asio::io_context& context, std::chrono::milliseconds span) {
  context.restart();
  wakeTimers(context);
  context.run_for(span);
}

// Runs every handler that is ready, and those they make ready, until none is left:
// work already set off (an accepted connection, a read whose bytes have come) has
// then got as far as it can without time passing.
inline void runUntilIdle(boost::asio::io_context& context) {
  do {
    context.restart();
  } while (context.poll() > 0);
}

// Runs a coroutine to its end on the loop and gives its result.
template <class T>
T runSync(boost::asio::io_context& context, boost::asio::awaitable<T> work) {
  std::optional<T> result;
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    finished = true;
  });
  runUntil(context, [&] { return finished; });
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void runSync(boost::asio::io_context& context, boost::asio::awaitable<void> work) {
  std::exception_ptr error;
  bool finished = false;
  boost::asio::co_spawn(context, std::move(work), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  runUntil(context, [&] { return finished; });
  if (error) std::rethrow_exception(error);
}

}  // namespace kiv::test
