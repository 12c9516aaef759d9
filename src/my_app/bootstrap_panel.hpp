#pragma once

#include <QLabel>
#include <QWidget>

#include "platform/ui_port.hpp"

namespace kiv {

class Spinner;

// Shown in place of the web view while the access endpoint is not ready.
// Named _BootstrapPanel in the design of the window.
class BootstrapPanel : public QWidget {
 public:
  explicit BootstrapPanel(QWidget* parent = nullptr);
  void setState(PanelState state);

 private:
  Spinner* spinner_;
  QLabel* text_;
};

}  // namespace kiv
