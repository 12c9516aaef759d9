/*
 * Takes from a budget of three events per 60 seconds under a frozen clock, which makes the ages
 * exact.
 */
#include "base/event_budget.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(EventBudget, AllowsTheLimitWithinTheWindowAndMoreAsOldEventsAge) {
  Clock::freeze();
  EventBudget budget(3, 60s);
  EXPECT_TRUE(budget.take());
  Clock::advance(20s);
  EXPECT_TRUE(budget.take());
  EXPECT_TRUE(budget.take());
  EXPECT_FALSE(budget.take()) << "a fourth within the minute";
  Clock::advance(39s);
  EXPECT_FALSE(budget.take()) << "the first is 59 s old: still inside";
  Clock::advance(1s);
  // At exactly 60 s the first event stops counting; the two taken at 20 s still do, so one place
  // opens.
  EXPECT_TRUE(budget.take()) << "the first has aged out";
  EXPECT_FALSE(budget.take());
}

}  // namespace
}  // namespace kiv
