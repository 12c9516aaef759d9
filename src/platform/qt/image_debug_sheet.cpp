#include "platform/qt/image_debug_sheet.hpp"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QScrollArea>
#include <algorithm>

namespace kiv {
namespace {

const char* colourOf(int level) {
  return level == 2 ? "#d32f2f" : level == 1 ? "#ef6c00" : "#1976d2";
}

QWidget* tile(const ImageDebugView::Tile& entry, QWidget* parent) {
  auto* box = new QWidget(parent);
  box->setObjectName("tile");
  // The #tile selector keeps the border and background off the labels inside the box.
  box->setStyleSheet("#tile{background:#f5f5f5;border:1px solid #e0e0e0;border-radius:6px;}");
  auto* layout = new QVBoxLayout(box);
  layout->setContentsMargins(8, 6, 8, 6);
  auto* text = new QLabel(QString::fromStdString(entry.text), box);
  text->setWordWrap(true);
  text->setStyleSheet(QString("color:%1;").arg(colourOf(entry.level)));
  layout->addWidget(text);
  if (!entry.url.empty()) {
    auto* url = new QLabel(QString::fromStdString(entry.url), box);
    url->setTextInteractionFlags(Qt::TextSelectableByMouse);
    url->setWordWrap(true);
    url->setStyleSheet("color:#757575;font-size:11px;");
    layout->addWidget(url);
  }
  return box;
}

}  // namespace

ImageDebugSheet::ImageDebugSheet(QWidget& over, std::function<void()> onClear)
    : QWidget(&over, Qt::Popup | Qt::FramelessWindowHint),
      over_(over),
      onClear_(std::move(onClear)) {
  setObjectName("sheet");
  setStyleSheet(
      "#sheet{background:white;border-top-left-radius:12px;border-top-right-radius:12px;}");
  auto* layout = new QVBoxLayout(this);
  auto* handle = new QWidget(this);
  handle->setFixedSize(40, 4);
  handle->setStyleSheet("background:#bdbdbd;border-radius:2px;");
  layout->addWidget(handle, 0, Qt::AlignHCenter);
  auto* header = new QHBoxLayout;
  title_ = new QLabel(this);
  QFont bold = title_->font();
  bold.setBold(true);
  title_->setFont(bold);
  header->addWidget(title_);
  header->addStretch();
  auto* clear = new QPushButton("清空", this);
  auto* copy = new QPushButton("复制", this);
  clear->setFlat(true);
  copy->setFlat(true);
  connect(clear, &QPushButton::clicked, this, [this] {
    if (onClear_) onClear_();
  });
  connect(copy, &QPushButton::clicked, this, [this] { copyLog(); });
  header->addWidget(clear);
  header->addWidget(copy);
  layout->addLayout(header);
  auto* hint = new QLabel("长按顶部「Kestrune」可打开此面板。请复制日志发给开发排查。", this);
  hint->setStyleSheet("color:#9e9e9e;font-size:11px;");
  layout->addWidget(hint);
  auto* scroll = new QScrollArea(this);
  scroll_ = scroll;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* listHolder = new QWidget(scroll);
  list_ = new QVBoxLayout(listHolder);
  list_->setAlignment(Qt::AlignTop);
  scroll->setWidget(listHolder);
  layout->addWidget(scroll, 1);
  empty_ = new QLabel("暂无日志\n正常浏览后若图片裂开会出现记录", this);
  empty_->setAlignment(Qt::AlignCenter);
  empty_->setStyleSheet("color:#9e9e9e;");
  layout->addWidget(empty_, 1);
  message_ = new QLabel("日志已复制到剪贴板", this);
  message_->setStyleSheet("background:#323232;color:white;padding:8px 14px;border-radius:4px;");
  message_->hide();
  layout->addWidget(message_, 0, Qt::AlignHCenter);
  messageTimer_.setSingleShot(true);
  messageTimer_.setInterval(kMessageMs);
  connect(&messageTimer_, &QTimer::timeout, message_, &QLabel::hide);
}

void ImageDebugSheet::openWith(const ImageDebugView& view) {
  setView(view);
  setShare(kOpenShare);
  show();
}

void ImageDebugSheet::setView(const ImageDebugView& view) {
  view_ = view;
  title_->setText(QString("图片加载调试（失败 %1 条）").arg(view.failCount));
  while (auto* item = list_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const auto& entry : view.tiles) list_->addWidget(tile(entry, list_->parentWidget()));
  empty_->setVisible(view.tiles.empty());
  scroll_->setVisible(!view.tiles.empty());
}

void ImageDebugSheet::copyLog() {
  QApplication::clipboard()->setText(
      QString::fromStdString(view_.exportText ? view_.exportText() : std::string()));
  if (!isVisible()) return;
  message_->show();
  messageTimer_.start();
}

void ImageDebugSheet::setShare(double share) {
  share_ = std::clamp(share, kMinShare, kMaxShare);
  auto area = over_.geometry();
  int height = int(area.height() * share_);
  setGeometry(area.left(), area.bottom() - height + 1, area.width(), height);
}

// A press anywhere on the sheet that no button or selectable text takes holds
// the sheet where it was caught, and a move drags its top edge along.
void ImageDebugSheet::mousePressEvent(QMouseEvent* event) {
  grabOffset_ = event->globalPosition().y() - mapToGlobal(QPoint(0, 0)).y();
  QWidget::mousePressEvent(event);
}

void ImageDebugSheet::mouseMoveEvent(QMouseEvent* event) {
  if (!grabOffset_) return;
  auto area = over_.geometry();
  double top = event->globalPosition().y() - *grabOffset_ - area.top();
  setShare(1.0 - top / area.height());
}

void ImageDebugSheet::mouseReleaseEvent(QMouseEvent* event) {
  grabOffset_.reset();
  QWidget::mouseReleaseEvent(event);
}

}  // namespace kiv
