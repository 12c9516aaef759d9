/*
 * Freezes the clock and moves it by hand, checking that timers and the wall clock follow those
 * moves instead of real time.
 */
#include "base/clock.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace kiv {
namespace {

using namespace std::chrono_literals;

TEST(Clock, TimersFireWhenTheClockIsAdvancedWithoutRealWaiting) {
  Clock::freeze();
  boost::asio::io_context context;
  Timer timer(context, 20s);
  bool fired = false;
  // A wait that ends with an error, such as a cancelled one, does not count as fired.
  timer.async_wait([&](boost::system::error_code ec) { fired = !ec; });
  context.run_for(20ms);
  EXPECT_FALSE(fired);
  // 19 of the 20 seconds have passed, so the timer must still wait.
  Clock::advance(19s);
  context.run_for(20ms);
  EXPECT_FALSE(fired);
  auto realStart = std::chrono::steady_clock::now();
  Clock::advance(1s);
  context.run_for(200ms);
  EXPECT_TRUE(fired);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 1s);
}

TEST(Clock, WallClockMovesWithAdvanceAndStandsStillWhenFrozen) {
  Clock::freeze();
  auto before = Clock::wallNow();
  EXPECT_EQ(Clock::wallNow(), before);
  Clock::advance(86'400s);
  EXPECT_EQ(Clock::wallNow() - before, std::chrono::seconds(86'400));
  EXPECT_EQ(toEpochMs(fromEpochMs(1'797'309'241'123)), 1'797'309'241'123);
}

}  // namespace
}  // namespace kiv
