#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>

namespace kiv::test {

// Runs the loop until `done` holds, or fails the test after `limit` of real time.
inline void runUntil(boost::asio::io_context& context, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  context.restart();
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("test loop timed out");
    context.run_one_for(std::chrono::milliseconds(5));
    context.restart();
  }
}

// Runs the loop for a stretch of real time, for work that should get going.
inline void runFor(boost::asio::io_context& context, std::chrono::milliseconds span) {
  context.restart();
  context.run_for(span);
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
