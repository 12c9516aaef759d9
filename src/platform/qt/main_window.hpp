#pragma once

#include <QMainWindow>
#include <QStackedWidget>
#include <memory>

#include "desktop_window.hpp"
#include "platform/qt/chromium_embedder.hpp"
#include "platform/qt/qt_window_system.hpp"
#include "platform/ui_port.hpp"

class QLabel;

namespace kiv {

class BootstrapPanel;
class ImageDebugSheet;
class BrowserToolbar;
class WebView2MissingPage;
class LoadFailurePage;

// The one window: the gate pages, or the toolbar over the shell's content
// (progress, bootstrap panel, or Chromium's embedded window). It only draws
// what the core posts and hands user actions back.
class MainWindow : public QMainWindow {
 public:
  explicit MainWindow(UserActions actions);

  void showRootPage(RootPageState state, bool rechecking);
  void showShellContent(ShellContent content, PanelState panel);
  void setToolbar(ToolbarState toolbar);
  void showLoadFailure(const LoadFailureView& failure);
  void showWaitingNote(const std::string& note);
  LoadFailurePage& loadFailurePage() { return *failure_; }
  void embedBrowser(pid_t browserPid);
  void ensureDesktopWindowNormal();
  DesktopWindow& desktopWindow() { return desktop_; }
  BrowserToolbar& toolbar() { return *toolbar_; }
  QWidget* browserContainer() const { return browserContainer_; }
  void showImageDebug(const ImageDebugView& view, bool open);
  ImageDebugSheet& imageDebugSheet() { return *imageDebugSheet_; }

 protected:
  void changeEvent(QEvent* event) override;
  // The web view's area tells its size as it changes.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildShell();
  void makeMissingPage();

  UserActions actions_;
  QtWindowSystem windowSystem_;
  DesktopWindow desktop_;
  bool shellShown_ = false;
  ChromiumEmbedder embedder_;
  QStackedWidget* root_;
  QWidget* checking_;
  WebView2MissingPage* missing_ = nullptr;
  QWidget* shell_;
  BrowserToolbar* toolbar_;
  QStackedWidget* content_;
  QWidget* progress_;
  QLabel* waitingNote_;
  BootstrapPanel* panel_;
  LoadFailurePage* failure_;
  QWidget* webViewHolder_;
  QWidget* browserContainer_ = nullptr;
  ImageDebugSheet* imageDebugSheet_;
};

}  // namespace kiv
