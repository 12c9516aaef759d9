#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>
#include <optional>

#include "platform/ui_port.hpp"

namespace kiv {

// The image-debug panel: a sheet over the lower part of the window that opens
// at 72 % of its height and can be dragged, from anywhere on it, between 40 %
// and 92 %. A click outside closes it.
// Named _ImageDebugSheet in the design of the window.
class ImageDebugSheet : public QWidget {
 public:
  static constexpr double kOpenShare = 0.72;
  static constexpr double kMinShare = 0.40;
  static constexpr double kMaxShare = 0.92;
  static constexpr int kMessageMs = 2000;

  ImageDebugSheet(QWidget& over, std::function<void()> onClear);
  void openWith(const ImageDebugView& view);
  void setView(const ImageDebugView& view);
  void copyLog();
  // Moves the top edge to `share` of the window's height, kept within the range.
  void setShare(double share);
  double share() const { return share_; }
  QString title() const { return title_->text(); }
  bool messageShown() const { return message_->isVisible(); }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QWidget& over_;
  std::function<void()> onClear_;
  QLabel* title_;
  QVBoxLayout* list_;
  QWidget* scroll_;
  QLabel* empty_;
  QLabel* message_;
  QTimer messageTimer_;
  ImageDebugView view_;
  double share_ = kOpenShare;
  std::optional<double> grabOffset_;  // while dragged: where it was caught, from its top
};

}  // namespace kiv
