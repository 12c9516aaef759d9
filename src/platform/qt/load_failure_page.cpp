/*
 * Builds a centred column of icon, title, detail and retry button once, with both texts empty.
 * Each failure then only rewrites the two texts, so setFailure must run before the page is shown,
 * and the same page serves again for the next failure.
 */
#include "platform/qt/load_failure_page.hpp"

#include <QStyle>
#include <QVBoxLayout>

#include "platform/qt/centred_label.hpp"

namespace kiv {

LoadFailurePage::LoadFailurePage(std::function<void()> onRetry, QWidget* parent) : QWidget(parent) {
  auto* column = new QWidget(this);
  column->setMaximumWidth(460);
  auto* layout = new QVBoxLayout(column);
  auto* icon = new QLabel(column);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(56, 56));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  title_ = centredLabel("", 15, column, true);
  layout->addWidget(title_);
  detail_ = centredLabel("", 10, column);
  // Lets the user select the error text with the mouse and copy it.
  detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  layout->addWidget(detail_);
  layout->addSpacing(12);
  retry_ = new QPushButton(style()->standardIcon(QStyle::SP_BrowserReload), "重试", column);
  retry_->setStyleSheet(
      "QPushButton{background:#1976d2;color:white;padding:8px 16px;border-radius:6px;}");
  // The callback is copied into the connection and may be empty; calling an empty std::function
  // would throw, hence the test.
  connect(retry_, &QPushButton::clicked, this, [onRetry] {
    if (onRetry) onRetry();
  });
  layout->addWidget(retry_, 0, Qt::AlignHCenter);

  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  outer->addWidget(column, 0, Qt::AlignHCenter);
  outer->addStretch();
}

void LoadFailurePage::setFailure(const LoadFailureView& failure) {
  auto host = QString::fromStdString(failure.host);
  title_->setText(failure.certificate ? "无法安全地连接到 " + host : "无法打开 " + host);
  auto why = failure.certificate
                 ? QString("该网站的证书不受信任，已停止加载，以保护您的账号和数据。")
                 : QString("网站暂时无法访问，请检查网络后重试。");
  // The explanation comes first and the raw error follows on its own line.
  detail_->setText(why + "\n" + QString::fromStdString(failure.error));
}

}  // namespace kiv
