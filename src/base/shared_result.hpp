/*
 * Lets coroutines suspend on a timer that serves purely as a signal: set() or fail() stores the
 * outcome, then cancels the timer, which wakes the waiters. A wait() begun after that returns at
 * once.
 */
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>

namespace kiv {

// A result that many coroutines may wait for: set once, read by all.
template <class T>
class SharedResult {
 public:
  // The furthest possible expiry, so in practice only a cancel ends the wait.
  explicit SharedResult(const boost::asio::any_io_executor& executor)
      : signal_(executor, boost::asio::steady_timer::time_point::max()) {}

  bool ready() const { return value_.has_value() || error_ != nullptr; }

  void set(T value) {
    value_.emplace(std::move(value));
    signal_.cancel();
  }

  void fail(std::exception_ptr error) {
    error_ = error;
    signal_.cancel();
  }

  boost::asio::awaitable<T> wait() {
    while (!ready()) {
      // The wake-up arrives as an aborted wait; as_tuple returns that error instead of throwing
      // it.
      co_await signal_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto state = co_await boost::asio::this_coro::cancellation_state;
      // Tells a cancelled waiter from a signal; a result already there wins.
      if (!ready() && state.cancelled() != boost::asio::cancellation_type::none) {
        throw boost::system::system_error(boost::asio::error::operation_aborted);
      }
    }
    if (error_) std::rethrow_exception(error_);
    // Copies, so the value stays for other waiters.
    co_return *value_;
  }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
  boost::asio::steady_timer signal_;
};

}  // namespace kiv
