#include "platform/qt/qt_ui_port.hpp"

#include <QDesktopServices>
#include <QUrl>

namespace kiv {

template <class Action>
void QtUiPort::post(Action action) {
  QMetaObject::invokeMethod(&window_, std::move(action), Qt::QueuedConnection);
}

void QtUiPort::showRootPage(RootPageState state, bool rechecking) {
  post([this, state, rechecking] { window_.showRootPage(state, rechecking); });
}

void QtUiPort::showShellContent(ShellContent content, PanelState panel) {
  post([this, content, panel] { window_.showShellContent(content, panel); });
}

void QtUiPort::setToolbar(ToolbarState toolbar) {
  post([this, toolbar] { window_.setToolbar(toolbar); });
}

void QtUiPort::embedBrowser(pid_t browserPid) {
  post([this, browserPid] { window_.embedBrowser(browserPid); });
}

void QtUiPort::leavePageFullScreen() {
  post([this] { window_.leavePageFullScreen(); });
}

void QtUiPort::openExternalUrl(const std::string& url) {
  post([url] {
    QUrl target(QString::fromStdString(url));
    // A link the launcher cannot open is ignored, as the user would expect of a dead link.
    if (target.isValid()) QDesktopServices::openUrl(target);
  });
}

}  // namespace kiv
