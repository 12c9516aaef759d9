#include "desktop_window.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace kiv {
namespace {

struct PlacementCase {
  WindowRect work;
  WindowSize size;
  WindowPoint position;
};

TEST(WindowPlacement, SizesAndCentresInTheWorkArea) {
  // On the second display x is 1920 + (1600 - 1200) / 2 = 2120. Where the height is the work
  // area's less 64, the window sits 24 from the top instead of the even 32, which leaves 40 below
  // it.
  const PlacementCase cases[] = {
      {{0, 0, 1920, 1040}, {1200, 720}, {360, 160}},
      {{0, 0, 1280, 680}, {1026, 616}, {127, 24}},
      {{1920, 0, 1600, 860}, {1200, 720}, {2120, 70}},
      // Smaller than 848 x 664: the window fits the work area rather than the minimum.
      {{0, 0, 700, 500}, {652, 436}, {24, 24}},
  };
  for (const auto& c : cases) {
    auto size = resolveDesktopWindowSize(c.work);
    EXPECT_EQ(size, c.size) << c.work.width << "x" << c.work.height;
    EXPECT_EQ(_centerInWorkArea(size, c.work), c.position) << c.work.width << "x" << c.work.height;
  }
  // An empty work area gives nothing to measure, so the default size is used.
  EXPECT_EQ(resolveDesktopWindowSize({0, 0, 0, 0}), kDefaultWindowSize);
}

TEST(WindowPlacement, WorkRectIsTheVisibleAreaOrTheWholeDisplay) {
  EXPECT_EQ(_displayWorkRect({{1920, 1080}, WindowSize{1920, 1040}, WindowPoint{0, 40}}),
            (WindowRect{0, 40, 1920, 1040}));
  EXPECT_EQ(_displayWorkRect({{1280, 800}, std::nullopt, std::nullopt}),
            (WindowRect{0, 0, 1280, 800}));
}

// A window system whose display query can fail, as a broken platform would:
// the placement's fallbacks cannot be reached through a real screen.
class ScriptedWindowSystem : public WindowSystem {
 public:
  Display primaryDisplay() override {
    // Counted before the throw, so failed queries are included.
    ++primaryQueries;
    if (failDisplays) throw std::runtime_error("no display service");
    return displayList.front();
  }
  std::vector<Display> displays() override { return displayList; }
  WindowPoint cursorPosition() override { return cursor; }
  void applyStartupOptions(WindowSize size, bool center) override {
    startupSize = size;
    centred = center;
  }
  void setBounds(const WindowRect& bounds) override { lastBounds = bounds; }
  void show() override { ++shows; }
  void focus() override {}
  bool isFullScreen() override { return fullScreen; }
  void leaveFullScreen() override { fullScreen = false; }
  bool isMinimized() override { return false; }
  void restore() override {}
  bool isMaximized() override { return maximized; }
  void unmaximize() override { maximized = false; }
  // Runs the action at once and ignores the delay, so tests need no event loop and see the final
  // state when the call returns.
  void later(std::chrono::milliseconds, std::function<void()> action) override { action(); }

  // The displays stand side by side: the second begins at x 1920, where the first ends.
  std::vector<Display> displayList{{{1920, 1080}, WindowSize{1920, 1040}, WindowPoint{0, 0}},
                                   {{1600, 900}, WindowSize{1600, 860}, WindowPoint{1920, 0}}};
  WindowPoint cursor{100, 100};
  bool failDisplays = false;
  bool fullScreen = false;
  bool maximized = false;
  int primaryQueries = 0;
  int shows = 0;
  bool centred = false;
  WindowSize startupSize;
  // Stays empty until bounds are set, which lets a test tell that placement was left to the window
  // manager.
  std::optional<WindowRect> lastBounds;
};

TEST(DesktopWindowShow, ShowsOnceOnTheDisplayUnderTheCursor) {
  ScriptedWindowSystem system;
  // x 2000 lies past the first display's 1920, so the window must open on the second one.
  system.cursor = {2000, 100};
  DesktopWindow window(system);
  window.showDesktopWindowOnce();
  window.showDesktopWindowOnce();
  EXPECT_EQ(system.shows, 1);
  EXPECT_FALSE(system.centred);
  EXPECT_EQ(system.lastBounds, (WindowRect{2120, 70, 1200, 720}));
}

TEST(DesktopWindowShow, AFailedDisplayQueryIsLoggedOnceAndTheWindowManagerCentres) {
  test::LogCapture log;
  ScriptedWindowSystem system;
  system.failDisplays = true;
  DesktopWindow window(system);
  window.showDesktopWindowOnce();
  window.ensureDesktopWindowNormal();
  // The failure is remembered: the second call neither asks again nor logs again.
  EXPECT_EQ(system.primaryQueries, 1);
  EXPECT_TRUE(system.centred);
  EXPECT_EQ(system.startupSize, kDefaultWindowSize);
  EXPECT_FALSE(system.lastBounds);
  EXPECT_EQ(log.count("[kiv] display query failed"), 1);
}

TEST(DesktopWindowShow, FullScreenOrMaximisedWindowsComeBackToTheirBounds) {
  ScriptedWindowSystem system;
  DesktopWindow window(system);
  system.fullScreen = true;
  system.maximized = true;
  window.ensureDesktopWindowNormal();
  EXPECT_FALSE(system.fullScreen);
  EXPECT_FALSE(system.maximized);
  // The cursor is at its default of 100,100, so these are the centred bounds on the first display:
  // (1920 - 1200) / 2 = 360 and (1040 - 720) / 2 = 160.
  EXPECT_EQ(system.lastBounds, (WindowRect{360, 160, 1200, 720}));
}

}  // namespace
}  // namespace kiv
