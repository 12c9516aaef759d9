#include "platform/qt/qt_window_system.hpp"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

namespace kiv {
namespace {

Display displayOf(const QScreen& screen) {
  auto full = screen.geometry();
  auto work = screen.availableGeometry();
  return {{full.width(), full.height()}, WindowSize{work.width(), work.height()}, WindowPoint{work.x(), work.y()}};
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

void QtWindowSystem::applyStartupOptions(WindowSize size, bool center) {
  window_.setWindowTitle(kWindowTitle);
  window_.setMinimumSize(kMinimumWindowSize.width, kMinimumWindowSize.height);
  window_.setStyleSheet("QMainWindow{background:white;}");
  window_.resize(size.width, size.height);
  if (center) {
    auto* screen = QGuiApplication::primaryScreen();
    if (screen) window_.move(screen->availableGeometry().center() - window_.rect().center());
  }
}

void QtWindowSystem::setBounds(const WindowRect& bounds) {
  window_.resize(bounds.width, bounds.height);
  window_.move(bounds.left, bounds.top);
}

void QtWindowSystem::show() { window_.show(); }

void QtWindowSystem::focus() {
  window_.raise();
  window_.activateWindow();
}

bool QtWindowSystem::isFullScreen() { return window_.isFullScreen(); }
void QtWindowSystem::leaveFullScreen() { window_.showNormal(); }
bool QtWindowSystem::isMinimized() { return window_.isMinimized(); }
void QtWindowSystem::restore() { window_.showNormal(); }
bool QtWindowSystem::isMaximized() { return window_.isMaximized(); }
void QtWindowSystem::unmaximize() { window_.showNormal(); }

void QtWindowSystem::later(std::chrono::milliseconds delay, std::function<void()> action) {
  QTimer::singleShot(delay, &window_, std::move(action));
}

}  // namespace kiv
