#pragma once

#include <QDialog>
#include <functional>

namespace kiv {

// Asks whether an external link opens in the system browser. A click outside
// it, or Escape, counts as staying; several can be open at once.
class ExternalLinkDialog : public QDialog {
 public:
  ExternalLinkDialog(const QString& url, std::function<void(bool)> answer, QWidget* parent);

 private:
  void answerOnce(bool open);

  std::function<void(bool)> answer_;
};

}  // namespace kiv
