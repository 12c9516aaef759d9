#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>

namespace kiv {

// Logs what escaped a detached coroutine as "[kiv] uncaught: " + its text.
void logUncaught(std::exception_ptr error);

// Starts a coroutine without waiting for it; nothing it throws is lost.
template <class Executor, class T>
void spawnDetached(const Executor& executor, boost::asio::awaitable<T> work) {
  boost::asio::co_spawn(executor, std::move(work), [](std::exception_ptr error, auto&&...) {
    if (error) logUncaught(error);
  });
}

// As above, but drops the failure without a word: for background passes whose
// failure the caller has already decided to ignore.
template <class Executor, class T>
void spawnQuietly(const Executor& executor, boost::asio::awaitable<T> work) {
  boost::asio::co_spawn(executor, std::move(work), [](std::exception_ptr, auto&&...) {});
}

}  // namespace kiv
