/*
 * Carries the core's calls to the window's thread as queued closures holding copies of their
 * arguments, so the caller returns before anything is drawn. Calls posted from one thread run in
 * the order they were made. The two questions, about an external link and about an image, send
 * their answers back the other way by posting them to the core's executor.
 */
#include "platform/qt/qt_ui_port.hpp"

#include <QDesktopServices>
#include <QUrl>
#include <boost/asio/post.hpp>

#include "platform/qt/external_link_dialog.hpp"
#include "platform/qt/image_picker.hpp"

namespace kiv {

template <class Action>
void QtUiPort::post(Action action) {
  // Queued even if the caller is already on the window's thread. The window is the context object,
  // so actions still pending when it is destroyed are dropped.
  QMetaObject::invokeMethod(&window_, std::move(action), Qt::QueuedConnection);
}

void QtUiPort::showRootPage(RootPageState state, bool rechecking) {
  post([this, state, rechecking] { window_.showRootPage(state, rechecking); });
}

void QtUiPort::showLoadFailure(LoadFailureView failure) {
  post([this, failure] { window_.showLoadFailure(failure); });
}

void QtUiPort::showWaitingNote(std::string note) {
  post([this, note] { window_.showWaitingNote(note); });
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

void QtUiPort::ensureDesktopWindowNormal() {
  post([this] { window_.ensureDesktopWindowNormal(); });
}

void QtUiPort::openExternalUrl(const std::string& url) {
  // The string is copied into the closure, which may outlive the caller's reference.
  post([url] {
    QUrl target(QString::fromStdString(url));
    // A link the launcher cannot open is ignored, as the user would expect of a dead link.
    if (target.isValid()) QDesktopServices::openUrl(target);
  });
}

}  // namespace kiv

namespace kiv {

void QtUiPort::askExternalLink(const std::string& url, std::function<void(bool)> answer) {
  post([this, url, answer] {
    // show() does not wait for the user, so this closure ends at once and another link can open
    // its own dialog meanwhile.
    auto* dialog = new ExternalLinkDialog(
        QString::fromStdString(url),
        [this, answer](bool open) { boost::asio::post(core_, [answer, open] { answer(open); }); },
        &window_);
    dialog->show();
  });
}

void QtUiPort::showImageDebug(ImageDebugView view, bool open) {
  post([this, view = std::move(view), open] { window_.showImageDebug(view, open); });
}

void QtUiPort::pickImage(std::function<void(std::optional<PickedImage>)> answer) {
  post([this, answer] {
    // Unlike the link dialog, this has its result when it returns. An empty result is posted too,
    // so the core also hears of a cancelled pick.
    auto picked = pickImageWithDialog(&window_);
    boost::asio::post(core_, [answer, picked] { answer(picked); });
  });
}

}  // namespace kiv
