#include "platform/qt/qt_window_system.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>

namespace kiv {
namespace {

Display displayOf(const QScreen& screen) {
  auto full = screen.geometry();
  auto work = screen.availableGeometry();
  return {{full.width(), full.height()},
          WindowSize{work.width(), work.height()},
          WindowPoint{work.x(), work.y()}};
}

}  // namespace

Display QtWindowSystem::primaryDisplay() {
  auto* screen = QGuiApplication::primaryScreen();
  if (!screen) throw std::runtime_error("no primary screen");
  return displayOf(*screen);
}

std::vector<Display> QtWindowSystem::displays() {
  std::vector<Display> all;
  for (auto* screen : QGuiApplication::screens()) all.push_back(displayOf(*screen));
  return all;
}

WindowPoint QtWindowSystem::cursorPosition() {
  auto position = QCursor::pos();
  return {position.x(), position.y()};
}

// What the window manager's frame adds around the window's own area; nothing
// until the window has been shown and framed.
QSize QtWindowSystem::frameExtra() const {
  return window_.frameGeometry().size() - window_.geometry().size();
}

// The placement's sizes are the outer frame's: the window's own area is what
// is left inside the frame. The minimum yields to a work area smaller than it,
// so that the placement, which fits the work area, is what the window gets.
void QtWindowSystem::applyStartupOptions(WindowSize size, bool center) {
  window_.setWindowTitle(kWindowTitle);
  window_.setStyleSheet("QMainWindow{background:white;}");
  fitOuterSize(size);
  if (center) {
    auto* screen = QGuiApplication::primaryScreen();
    if (screen) window_.move(screen->availableGeometry().center() - window_.rect().center());
  }
}

void QtWindowSystem::fitOuterSize(WindowSize size) {
  auto inner = QSize(size.width, size.height) - frameExtra();
  window_.setMinimumSize(std::min(kMinimumWindowSize.width, inner.width()),
                         std::min(kMinimumWindowSize.height, inner.height()));
  window_.resize(inner);
}

void QtWindowSystem::setBounds(const WindowRect& bounds) {
  fitOuterSize({bounds.width, bounds.height});
  window_.move(bounds.left, bounds.top);  // a window's position is its frame's
}

void QtWindowSystem::show() {
  window_.show();
}

void QtWindowSystem::focus() {
  window_.raise();
  window_.activateWindow();
}

bool QtWindowSystem::isFullScreen() {
  return window_.isFullScreen();
}
void QtWindowSystem::leaveFullScreen() {
  window_.showNormal();
}
bool QtWindowSystem::isMinimized() {
  return window_.isMinimized();
}
void QtWindowSystem::restore() {
  window_.showNormal();
}
bool QtWindowSystem::isMaximized() {
  return window_.isMaximized();
}
void QtWindowSystem::unmaximize() {
  window_.showNormal();
}

void QtWindowSystem::later(std::chrono::milliseconds delay, std::function<void()> action) {
  QTimer::singleShot(delay, &window_, std::move(action));
}

}  // namespace kiv
