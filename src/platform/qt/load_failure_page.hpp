#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <functional>

#include "platform/ui_port.hpp"

namespace kiv {

// The shell's own page for a page of the site that could not be loaded: which
// host, what went wrong, and a retry. Unlike Chromium's error pages it offers
// no way past a certificate it does not trust.
class LoadFailurePage : public QWidget {
 public:
  LoadFailurePage(std::function<void()> onRetry, QWidget* parent);

  void setFailure(const LoadFailureView& failure);
  QString title() const { return title_->text(); }
  QString detail() const { return detail_->text(); }
  QPushButton& retryButton() { return *retry_; }

 private:
  QLabel* title_;
  QLabel* detail_;
  QPushButton* retry_;
};

}  // namespace kiv
