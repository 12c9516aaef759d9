/*
 * Checks when listeners are called: on a changed value, and not after their removal, even if that
 * happens during a notification.
 */
#include "base/observable.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kiv {
namespace {

enum class Status { loading, ready };

TEST(Observable, TellsListenersOfEveryChangeAndOnlyOfChanges) {
  Observable<Status> status(Status::loading);
  std::vector<Status> seen;
  int id = status.listen([&](Status s) { seen.push_back(s); });
  status.set(Status::loading);
  status.set(Status::ready);
  status.set(Status::loading);
  status.unlisten(id);
  status.set(Status::ready);
  EXPECT_EQ(seen, (std::vector<Status>{Status::ready, Status::loading}));
  EXPECT_EQ(status.value(), Status::ready);
}

TEST(Observable, AListenerMayRemoveAnotherWhileBeingTold) {
  Observable<int> value(0);
  int second = 0;
  int calls = 0;
  // Captured by reference because the second id does not exist yet. This listener registers first
  // and runs first, so its removal must affect the round in progress.
  value.listen([&](int) { value.unlisten(second); });
  second = value.listen([&](int) { ++calls; });
  value.set(1);
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace kiv
