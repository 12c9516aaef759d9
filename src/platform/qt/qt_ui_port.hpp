#pragma once

#include "platform/qt/main_window.hpp"
#include "platform/ui_port.hpp"

namespace kiv {

// The core's side of the UI: every call is posted to the window's thread.
class QtUiPort : public UiPort {
 public:
  explicit QtUiPort(MainWindow& window) : window_(window) {}

  void showRootPage(RootPageState state, bool rechecking) override;
  void showShellContent(ShellContent content, PanelState panel) override;
  void setToolbar(ToolbarState toolbar) override;
  void embedBrowser(pid_t browserPid) override;
  void leavePageFullScreen() override;
  void openExternalUrl(const std::string& url) override;

 private:
  template <class Action>
  void post(Action action);

  MainWindow& window_;
};

}  // namespace kiv
