#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv {

struct WindowSize {
  int width = 0;
  int height = 0;
  bool operator==(const WindowSize&) const = default;
};

struct WindowPoint {
  int left = 0;
  int top = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool contains(WindowPoint p) const {
    return p.left >= left && p.top >= top && p.left < left + width && p.top < top + height;
  }
  bool operator==(const WindowRect&) const = default;
};

// A display as the display query reports it.
struct Display {
  WindowSize size;
  std::optional<WindowSize> visibleSize;  // its work area, when known
  std::optional<WindowPoint> visiblePosition;
};

inline constexpr WindowSize kDefaultWindowSize{1200, 720};
inline constexpr WindowSize kMinimumWindowSize{800, 600};
inline constexpr int kWorkAreaMargin = 24;
inline constexpr int kExtraBottomMargin = 16;
inline constexpr auto kSecondLayoutDelay = std::chrono::milliseconds(150);
inline constexpr const char* kWindowTitle = "Kestrune";

WindowSize resolveDesktopWindowSize(const WindowRect& work);
WindowPoint _centerInWorkArea(WindowSize size, const WindowRect& work);
WindowRect _displayWorkRect(const Display& display);

// The window manager and the display query, as the UI toolkit offers them.
// Display questions may throw std::runtime_error when the query is unavailable.
class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  virtual Display primaryDisplay() = 0;
  virtual std::vector<Display> displays() = 0;
  virtual WindowPoint cursorPosition() = 0;

  // Title, minimum size, background and size, centred by the window manager when asked.
  virtual void applyStartupOptions(WindowSize size, bool center) = 0;
  virtual void setBounds(const WindowRect& bounds) = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  virtual bool isFullScreen() = 0;
  virtual void leaveFullScreen() = 0;
  virtual bool isMinimized() = 0;
  virtual void restore() = 0;
  virtual bool isMaximized() = 0;
  virtual void unmaximize() = 0;
  // Runs the action on the UI thread after the delay.
  virtual void later(std::chrono::milliseconds delay, std::function<void()> action) = 0;
};

// Shows the one window once, sized for the display under the cursor and
// centred in its work area, and brings it back to that layout on request.
class DesktopWindow {
 public:
  explicit DesktopWindow(WindowSystem& system) : system_(system) {}

  void showDesktopWindowOnce();
  void ensureDesktopWindowNormal();
  void _applyWindowLayout();
  std::optional<Display> _activeDisplay();
  std::optional<Display> _safePrimaryDisplay();

 private:
  WindowSystem& system_;
  bool _windowShown = false;
  std::optional<Display> _primaryDisplay;
  bool _displayQueryFailed = false;
};

}  // namespace kiv
