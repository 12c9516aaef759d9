#pragma once

#include <QIcon>
#include <QTimer>
#include <QToolButton>
#include <QWidget>
#include <functional>

#include "platform/ui_port.hpp"

namespace kiv {

// A small rounded button. A disabled one ignores taps, but its long-press
// action, when it has one, works in either state; an image is drawn at 35 %
// when disabled.
// Named _ToolbarIconButton in the design of the window.
class ToolbarIconButton : public QToolButton {
 public:
  ToolbarIconButton(const QIcon& icon, const QString& tooltip, std::function<void()> onTap,
                    std::function<void()> onLongPress, QWidget* parent);
  void setActive(bool active);
  bool active() const { return active_; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QIcon icon_;
  std::function<void()> onTap_;
  std::function<void()> onLongPress_;
  QTimer longPress_;
  bool longPressed_ = false;
  bool active_ = true;
};

// Back, forward, a flexible space, reload.
// Named _BrowserToolbar in the design of the window.
class BrowserToolbar : public QWidget {
 public:
  struct Actions {
    std::function<void()> back, forward, reload, reloadLongPress;
  };
  BrowserToolbar(Actions actions, QWidget* parent = nullptr);
  void setState(ToolbarState state);
  ToolbarIconButton* backButton() const { return back_; }
  ToolbarIconButton* forwardButton() const { return forward_; }
  ToolbarIconButton* reloadButton() const { return reload_; }

 private:
  ToolbarIconButton* back_;
  ToolbarIconButton* forward_;
  ToolbarIconButton* reload_;
};

}  // namespace kiv
