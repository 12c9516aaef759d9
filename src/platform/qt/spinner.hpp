#pragma once

#include <QTimer>
#include <QWidget>

namespace kiv {

// A circular progress indicator: an arc that turns while the widget is shown.
class Spinner : public QWidget {
 public:
  explicit Spinner(QWidget* parent = nullptr, int diameter = 36);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QTimer timer_;
  int angle_ = 0;
};

}  // namespace kiv
