#include "my_app/bootstrap_panel.hpp"

#include <QVBoxLayout>

#include "platform/qt/spinner.hpp"

namespace kiv {

BootstrapPanel::BootstrapPanel(QWidget* parent) : QWidget(parent) {
  setAutoFillBackground(true);
  setStyleSheet("background:white;");
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  spinner_ = new Spinner(this);
  layout->addWidget(spinner_, 0, Qt::AlignHCenter);
  layout->addSpacing(14);
  text_ = new QLabel(this);
  text_->setAlignment(Qt::AlignCenter);
  layout->addWidget(text_);
  layout->addStretch();
}

void BootstrapPanel::setState(PanelState state) {
  spinner_->setVisible(state.loading);
  text_->setVisible(state.loading);
  text_->setText(state.fixedSiteMode ? "正在打开主站…" : "正在获取访问节点…");
}

}  // namespace kiv
