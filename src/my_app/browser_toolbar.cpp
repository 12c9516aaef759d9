#include "my_app/browser_toolbar.hpp"

#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

namespace kiv {
namespace {

constexpr int kLongPressMs = 500;
constexpr int kButtonSize = 32;
constexpr int kIconSize = 20;
constexpr double kDisabledOpacity = 0.35;

}  // namespace

ToolbarIconButton::ToolbarIconButton(const QIcon& icon, const QString& tooltip,
                                     std::function<void()> onTap, std::function<void()> onLongPress,
                                     QWidget* parent)
    : QToolButton(parent),
      icon_(icon),
      onTap_(std::move(onTap)),
      onLongPress_(std::move(onLongPress)) {
  setToolTip(tooltip);
  setFixedSize(kButtonSize, kButtonSize);
  setAutoRaise(true);
  longPress_.setSingleShot(true);
  longPress_.setInterval(kLongPressMs);
  connect(&longPress_, &QTimer::timeout, this, [this] {
    longPressed_ = true;
    if (onLongPress_) onLongPress_();
  });
}

void ToolbarIconButton::setActive(bool active) {
  active_ = active;
  update();
}

void ToolbarIconButton::mousePressEvent(QMouseEvent* event) {
  longPressed_ = false;
  if (onLongPress_) longPress_.start();
  QToolButton::mousePressEvent(event);
}

void ToolbarIconButton::mouseReleaseEvent(QMouseEvent* event) {
  bool wasLongPress = longPressed_;
  longPress_.stop();
  QToolButton::mouseReleaseEvent(event);
  if (!wasLongPress && active_ && rect().contains(event->position().toPoint()) && onTap_) onTap_();
}

void ToolbarIconButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (underMouse() && active_) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 18));
    painter.drawRoundedRect(rect().adjusted(1, 1, -1, -1), 6, 6);
  }
  painter.setOpacity(active_ ? 1.0 : kDisabledOpacity);
  QRect target((width() - kIconSize) / 2, (height() - kIconSize) / 2, kIconSize, kIconSize);
  icon_.paint(&painter, target);
}

BrowserToolbar::BrowserToolbar(Actions actions, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(6, 2, 6, 2);
  layout->setSpacing(2);
  back_ = new ToolbarIconButton(style()->standardIcon(QStyle::SP_ArrowBack), "后退", actions.back,
                                nullptr, this);
  forward_ = new ToolbarIconButton(style()->standardIcon(QStyle::SP_ArrowForward), "前进",
                                   actions.forward, nullptr, this);
  reload_ = new ToolbarIconButton(QIcon(":/icons/ic_refresh.png"), "刷新（长按打开图片调试）",
                                  actions.reload, actions.reloadLongPress, this);
  layout->addWidget(back_);
  layout->addWidget(forward_);
  layout->addStretch();
  layout->addWidget(reload_);
  setState({});
}

void BrowserToolbar::setState(ToolbarState state) {
  back_->setActive(state.canGoBack);
  forward_->setActive(state.canGoForward);
}

}  // namespace kiv
