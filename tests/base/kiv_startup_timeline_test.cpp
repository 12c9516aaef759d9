#include "base/kiv_startup_timeline.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "support/log_capture.hpp"

namespace kiv {
namespace {

// Each test runs in a process of its own, so the timeline starts fresh.
TEST(StartupTimeline, EachStepIsLoggedOnceWithItsTimeUntilTheSiteHasLoaded) {
  test::LogCapture log;
  logStartupStep("window made");
  logStartupStep("window made");
  logStartupStep("Chromium spawned");
  logStartupStep("site loaded");
  logStartupStep("site loaded");
  logStartupStep("web view set up");
  auto text = log.text();
  std::regex line(R"(\[kiv\] start-up \+\d+\.\d{3} s: (.+)\n)");
  std::vector<std::string> steps;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    steps.push_back((*it)[1]);
  EXPECT_EQ(steps, (std::vector<std::string>{"window made", "Chromium spawned", "site loaded"}))
      << text;
}

}  // namespace
}  // namespace kiv
