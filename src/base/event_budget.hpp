#pragma once

#include <cstddef>
#include <deque>

#include "base/clock.hpp"

namespace kiv {

// At most `limit` events within any `window`: take() says whether one more fits now.
class EventBudget {
 public:
  EventBudget(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

  bool take() {
    auto now = Clock::now();
    while (!taken_.empty() && now - taken_.front() >= window_) taken_.pop_front();
    if (taken_.size() >= limit_) return false;
    taken_.push_back(now);
    return true;
  }

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> taken_;
};

}  // namespace kiv
