#include "webview2_gate_pages.hpp"

#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

#include "platform/qt/centred_label.hpp"
#include "platform/qt/spinner.hpp"

namespace kiv {

WebView2CheckingPage::WebView2CheckingPage(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(new Spinner(this), 0, Qt::AlignHCenter);
  layout->addSpacing(16);
  layout->addWidget(centredLabel("正在检测运行环境…", 11, this));
  layout->addStretch();
}

WebView2MissingPage::WebView2MissingPage(std::function<void()> onDownload,
                                         std::function<void()> onRetry, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QWidget(this);
  column->setMaximumWidth(420);
  auto* layout = new QVBoxLayout(column);
  auto* icon = new QLabel(column);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(56, 56));
  icon->setAlignment(Qt::AlignCenter);
  layout->addWidget(icon);
  layout->addWidget(centredLabel("缺少 Chromium 运行时", 16, column, true));
  layout->addWidget(centredLabel(
      "Kestrune客户端依赖 Chromium 才能显示网页。请先安装后点击「重新检测」。", 11, column));
  layout->addWidget(centredLabel("Win10 精简版或部分虚拟机环境可能未预装。", 9, column));
  layout->addSpacing(12);
  auto* download =
      new QPushButton(style()->standardIcon(QStyle::SP_ArrowDown), "下载 Chromium 安装包", column);
  download->setStyleSheet(
      "QPushButton{background:#1976d2;color:white;padding:8px 16px;border-radius:6px;}");
  connect(download, &QPushButton::clicked, this, [onDownload] { onDownload(); });
  layout->addWidget(download);
  recheck_ = new QPushButton(column);
  recheck_->setStyleSheet(
      "QPushButton{border:1px solid #1976d2;color:#1976d2;padding:8px 16px;border-radius:6px;}"
      "QPushButton:disabled{color:#9e9e9e;border-color:#bdbdbd;}");
  connect(recheck_, &QPushButton::clicked, this, [onRetry] { onRetry(); });
  layout->addWidget(recheck_);
  setRechecking(false);

  auto* outer = new QVBoxLayout(this);
  outer->addStretch();
  outer->addWidget(column, 0, Qt::AlignHCenter);
  outer->addStretch();
}

// The button is disabled during a check, so further clicks cannot ask for a second one.
void WebView2MissingPage::setRechecking(bool rechecking) {
  recheck_->setEnabled(!rechecking);
  recheck_->setText(rechecking ? "检测中…" : "重新检测");
  recheck_->setIcon(rechecking ? QIcon() : style()->standardIcon(QStyle::SP_BrowserReload));
}

}  // namespace kiv
