/*
 * Turns a three-quarter arc by timer, which runs only between the show and hide events so that a
 * hidden spinner causes no repaints.
 */
#include "platform/qt/spinner.hpp"

#include <QPainter>
#include <QPen>

namespace kiv {

Spinner::Spinner(QWidget* parent, int diameter) : QWidget(parent) {
  setFixedSize(diameter, diameter);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, [this] {
    // 8 degrees every 16 ms makes a full turn in 45 ticks, about 0.72 s.
    angle_ = (angle_ + 8) % 360;
    update();
  });
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(QColor(33, 150, 243), 4, Qt::SolidLine, Qt::RoundCap);
  painter.setPen(pen);
  QRectF arc = QRectF(rect()).adjusted(4, 4, -4, -4);
  // Qt counts sixteenths of a degree, counter-clockwise; the minus sign turns the arc clockwise.
  painter.drawArc(arc, -angle_ * 16, 270 * 16);
}

void Spinner::showEvent(QShowEvent*) {
  timer_.start();
}
void Spinner::hideEvent(QHideEvent*) {
  timer_.stop();
}

}  // namespace kiv
