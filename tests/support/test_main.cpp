#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

// Run by ctest on its own, without a display, the window tests use the one
// the display fixture started (see tests/support/virtual_display.sh).
void useTheFixturesDisplay() {
  if (std::getenv("DISPLAY")) return;
  std::ifstream state(KESTRUNE_TEST_DISPLAY_STATE);
  std::string display;
  if (state >> display) ::setenv("DISPLAY", display.c_str(), 1);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer closing a socket must give an error, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  useTheFixturesDisplay();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
