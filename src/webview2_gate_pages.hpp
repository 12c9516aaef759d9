#pragma once

#include <QPushButton>
#include <QWidget>
#include <functional>

namespace kiv {

// Shown while the browser runtime is being looked for.
class WebView2CheckingPage : public QWidget {
 public:
  explicit WebView2CheckingPage(QWidget* parent = nullptr);
};

// Shown when no usable runtime was found: explains, links to the download
// page and offers a re-check.
class WebView2MissingPage : public QWidget {
 public:
  WebView2MissingPage(std::function<void()> onDownload, std::function<void()> onRetry,
                      QWidget* parent = nullptr);
  void setRechecking(bool rechecking);

 private:
  QPushButton* recheck_;
};

}  // namespace kiv
