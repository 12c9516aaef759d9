#include "platform/qt/external_link_dialog.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace kiv {

ExternalLinkDialog::ExternalLinkDialog(const QString& url, std::function<void(bool)> answer,
                                       QWidget* parent)
    : QDialog(parent, Qt::Popup), answer_(std::move(answer)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName("externalLinkDialog");
  setStyleSheet(
      "#externalLinkDialog{background:white;border:1px solid #cfd8dc;border-radius:10px;}");
  setMinimumWidth(380);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(22, 18, 22, 14);
  auto* title = new QLabel("打开外部链接", this);
  QFont titleFont = title->font();
  titleFont.setPointSize(13);
  titleFont.setBold(true);
  title->setFont(titleFont);
  layout->addWidget(title);
  layout->addWidget(new QLabel("是否在系统浏览器中打开此链接？", this));
  auto* link = new QLabel(url, this);
  link->setTextInteractionFlags(Qt::TextSelectableByMouse);
  link->setWordWrap(true);
  link->setStyleSheet("color:#616161;font-size:11px;");
  layout->addWidget(link);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  auto* stay = new QPushButton("留在此页", this);
  stay->setFlat(true);
  auto* open = new QPushButton("浏览器打开", this);
  open->setStyleSheet(
      "QPushButton{background:#1976d2;color:white;padding:6px 14px;border-radius:6px;}");
  buttons->addWidget(stay);
  buttons->addWidget(open);
  layout->addLayout(buttons);
  connect(stay, &QPushButton::clicked, this, [this] { answerOnce(false); });
  connect(open, &QPushButton::clicked, this, [this] { answerOnce(true); });
  // Escape and a click outside (which closes a popup) both end here.
  connect(this, &QDialog::rejected, this, [this] { answerOnce(false); });
  connect(this, &QDialog::finished, this, [this](int) { answerOnce(false); });
  if (parent) {
    adjustSize();
    move(parent->mapToGlobal(parent->rect().center()) - rect().center());
  }
}

void ExternalLinkDialog::answerOnce(bool open) {
  if (!answer_) return;
  auto answer = std::move(answer_);
  // A moved-from std::function has no guaranteed state, so it is emptied explicitly. This comes
  // before the call because close() rejects the dialog and enters this method again.
  answer_ = nullptr;
  answer(open);
  close();
}

}  // namespace kiv
