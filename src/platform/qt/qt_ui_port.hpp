#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "platform/qt/main_window.hpp"
#include "platform/ui_port.hpp"

namespace kiv {

// The core's side of the UI: every call is posted to the window's thread.
class QtUiPort : public UiPort {
 public:
  // Answers from the UI are handed back on the core loop's executor.
  QtUiPort(MainWindow& window, boost::asio::any_io_executor core)
      : window_(window), core_(std::move(core)) {}

  void showRootPage(RootPageState state, bool rechecking) override;
  void showShellContent(ShellContent content, PanelState panel) override;
  void setToolbar(ToolbarState toolbar) override;
  void showLoadFailure(LoadFailureView failure) override;
  void showWaitingNote(std::string note) override;
  void embedBrowser(pid_t browserPid) override;
  void ensureDesktopWindowNormal() override;
  void openExternalUrl(const std::string& url) override;
  void askExternalLink(const std::string& url, std::function<void(bool)> answer) override;
  void pickImage(std::function<void(std::optional<PickedImage>)> answer) override;
  void showImageDebug(ImageDebugView view, bool open) override;

 private:
  template <class Action>
  void post(Action action);

  MainWindow& window_;
  boost::asio::any_io_executor core_;
};

}  // namespace kiv
