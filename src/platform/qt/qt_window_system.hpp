#pragma once

#include <QWidget>

#include "desktop_window.hpp"

namespace kiv {

// The window manager and display query over Qt: screens' available geometry
// as work areas, the cursor, and the main window's state.
class QtWindowSystem : public WindowSystem {
 public:
  explicit QtWindowSystem(QWidget& window) : window_(window) {}

  Display primaryDisplay() override;
  std::vector<Display> displays() override;
  WindowPoint cursorPosition() override;
  void applyStartupOptions(WindowSize size, bool center) override;
  void setBounds(const WindowRect& bounds) override;
  void show() override;
  void focus() override;
  bool isFullScreen() override;
  void leaveFullScreen() override;
  bool isMinimized() override;
  void restore() override;
  bool isMaximized() override;
  void unmaximize() override;
  void later(std::chrono::milliseconds delay, std::function<void()> action) override;

 private:
  QSize frameExtra() const;
  void fitOuterSize(WindowSize size);

  QWidget& window_;
};

}  // namespace kiv
