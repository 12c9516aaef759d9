#include "desktop_window.hpp"

#include <algorithm>
#include <cmath>

#include "base/kiv_log.hpp"

namespace kiv {

WindowSize resolveDesktopWindowSize(const WindowRect& work) {
  int availableWidth = std::max(0, work.width - 2 * kWorkAreaMargin);
  int availableHeight = std::max(0, work.height - 2 * kWorkAreaMargin - kExtraBottomMargin);
  // With no usable area there is nothing to scale to, so the default size is returned even though
  // it cannot fit.
  if (availableWidth <= 0 || availableHeight <= 0) return kDefaultWindowSize;
  double scale = std::min({availableWidth / double(kDefaultWindowSize.width),
                           availableHeight / double(kDefaultWindowSize.height), 1.0});
  // Below 848 x 664 the minimum no longer fits: the window then fits the work area instead.
  int width = std::clamp(int(std::floor(kDefaultWindowSize.width * scale)),
                         std::min(kMinimumWindowSize.width, availableWidth), availableWidth);
  // Taking the smaller of minimum and available keeps the clamp bounds in order. For a 948 x 764
  // work area, 900 x 700 is available and the scale is 0.75; the height of 540 is then raised to
  // 600.
  int height = std::clamp(int(std::floor(kDefaultWindowSize.height * scale)),
                          std::min(kMinimumWindowSize.height, availableHeight), availableHeight);
  return {width, height};
}

WindowPoint _centerInWorkArea(WindowSize size, const WindowRect& work) {
  int minLeft = work.left + kWorkAreaMargin;
  int maxLeft = std::max(minLeft, work.left + work.width - size.width - kWorkAreaMargin);
  int minTop = work.top + kWorkAreaMargin;
  int maxTop =
      std::max(minTop, work.top + work.height - size.height - kWorkAreaMargin - kExtraBottomMargin);
  return {std::clamp(work.left + (work.width - size.width) / 2, minLeft, maxLeft),
          std::clamp(work.top + (work.height - size.height) / 2, minTop, maxTop)};
}

WindowRect _displayWorkRect(const Display& display) {
  auto position = display.visiblePosition.value_or(WindowPoint{0, 0});
  auto size = display.visibleSize.value_or(display.size);
  return {position.left, position.top, size.width, size.height};
}

std::optional<Display> DesktopWindow::_safePrimaryDisplay() {
  if (_displayQueryFailed || _primaryDisplay) return _primaryDisplay;
  try {
    _primaryDisplay = system_.primaryDisplay();
  } catch (const std::exception& e) {
    _displayQueryFailed = true;
    kivLogKey(
        std::string("[kiv] display query failed, the window manager centres the window instead: ") +
        e.what());
  }
  return _primaryDisplay;
}

std::optional<Display> DesktopWindow::_activeDisplay() {
  auto primary = _safePrimaryDisplay();
  if (!primary || _displayQueryFailed) return primary;
  try {
    auto cursor = system_.cursorPosition();
    for (const auto& display : system_.displays()) {
      // Only work areas are compared, so a cursor over a reserved strip such as a panel matches no
      // display and the primary one is used.
      if (_displayWorkRect(display).contains(cursor)) return display;
    }
  } catch (const std::exception&) {
    // Cursor or display list unavailable: the primary display serves.
  }
  return primary;
}

void DesktopWindow::showDesktopWindowOnce() {
  if (_windowShown) return;
  // Set before any window call, so a failed attempt also counts and later calls do nothing.
  _windowShown = true;
  auto display = _activeDisplay();
  WindowSize size = kDefaultWindowSize;
  std::optional<WindowPoint> position;
  if (display) {
    auto work = _displayWorkRect(*display);
    size = resolveDesktopWindowSize(work);
    position = _centerInWorkArea(size, work);
  }
  try {
    system_.applyStartupOptions(size, !position);
    if (position) system_.setBounds({position->left, position->top, size.width, size.height});
    system_.show();
    ensureDesktopWindowNormal();
    system_.focus();
    // The callback captures this, so the object must outlive the delay.
    system_.later(kSecondLayoutDelay, [this] { ensureDesktopWindowNormal(); });
  } catch (const std::exception& e) {
    kivLogKey(std::string("[kiv] show window failed: ") + e.what());
    try {
      system_.show();
      ensureDesktopWindowNormal();
    } catch (const std::exception&) {
    }
  }
}

void DesktopWindow::ensureDesktopWindowNormal() {
  try {
    if (system_.isFullScreen()) system_.leaveFullScreen();
    _applyWindowLayout();
  } catch (const std::exception&) {
    // Never reaches the caller, never logged.
  }
}

void DesktopWindow::_applyWindowLayout() {
  auto display = _activeDisplay();
  if (!display || _displayQueryFailed) return;
  auto work = _displayWorkRect(*display);
  auto size = resolveDesktopWindowSize(work);
  auto position = _centerInWorkArea(size, work);
  // Restoring and unmaximizing are guarded separately, so a failure in one skips neither the other
  // nor setBounds, whose own exceptions go to the caller.
  try {
    if (system_.isMinimized()) system_.restore();
  } catch (const std::exception&) {
  }
  try {
    if (system_.isMaximized()) system_.unmaximize();
  } catch (const std::exception&) {
  }
  system_.setBounds({position.left, position.top, size.width, size.height});
}

}  // namespace kiv
