#include "platform/qt/main_window.hpp"

#include <QEvent>
#include <QFrame>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "my_app/bootstrap_panel.hpp"
#include "my_app/browser_toolbar.hpp"
#include "platform/qt/centred_label.hpp"
#include "platform/qt/image_debug_sheet.hpp"
#include "platform/qt/load_failure_page.hpp"
#include "platform/qt/spinner.hpp"
#include "webview2_gate_pages.hpp"

// Resources of a static library must be registered by hand, at global scope.
static void initAssets() {
  Q_INIT_RESOURCE(assets);
}

namespace kiv {
namespace {

QWidget* centred(QWidget* child, QWidget* parent) {
  auto* holder = new QWidget(parent);
  auto* layout = new QVBoxLayout(holder);
  layout->addStretch();
  layout->addWidget(child, 0, Qt::AlignHCenter);
  layout->addStretch();
  return holder;
}

}  // namespace

MainWindow::MainWindow(UserActions actions)
    : actions_(std::move(actions)), windowSystem_(*this), desktop_(windowSystem_), embedder_(this) {
  initAssets();
  setWindowTitle(kWindowTitle);
  root_ = new QStackedWidget(this);
  checking_ = new WebView2CheckingPage(root_);
  shell_ = buildShell();
  root_->addWidget(checking_);
  root_->addWidget(shell_);
  setCentralWidget(root_);
  imageDebugSheet_ = new ImageDebugSheet(*this, actions_.clearImageDebug);
  setStyleSheet("QMainWindow{background:white;} QWidget#shell{background:white;}");
}

QWidget* MainWindow::buildShell() {
  auto* shell = new QWidget(root_);
  shell->setObjectName("shell");
  auto* layout = new QVBoxLayout(shell);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto refocus = [this](std::function<void()> action) {
    return [this, action] {
      if (action) action();
      embedder_.focusBrowser();
    };
  };
  toolbar_ = new BrowserToolbar({refocus(actions_.goBack), refocus(actions_.goForward),
                                 refocus(actions_.reload), actions_.reloadLongPress},
                                shell);
  layout->addWidget(toolbar_);
  // F12 in the page reaches the shell through the page; here it is F12 on the toolbar.
  auto* devTools = new QShortcut(QKeySequence(Qt::Key_F12), shell);
  connect(devTools, &QShortcut::activated, this, [this] {
    if (actions_.openDevTools) actions_.openDevTools();
  });
  auto* divider = new QFrame(shell);
  divider->setFrameShape(QFrame::HLine);
  divider->setStyleSheet("color:#e0e0e0;");
  layout->addWidget(divider);
  content_ = new QStackedWidget(shell);
  progress_ = centred(new Spinner(shell), content_);
  waitingNote_ = centredLabel("", 11, progress_);
  waitingNote_->setStyleSheet("color:#616161;");
  static_cast<QVBoxLayout*>(progress_->layout())->insertWidget(2, waitingNote_);
  panel_ = new BootstrapPanel(content_);
  failure_ = new LoadFailurePage(refocus(actions_.retryLoad), content_);
  webViewHolder_ = new QWidget(content_);
  auto* holderLayout = new QVBoxLayout(webViewHolder_);
  holderLayout->setContentsMargins(0, 0, 0, 0);
  webViewHolder_->installEventFilter(this);
  content_->addWidget(progress_);
  content_->addWidget(panel_);
  content_->addWidget(failure_);
  content_->addWidget(webViewHolder_);
  layout->addWidget(content_, 1);
  return shell;
}

// Made on first need: its icons and fonts cost the start a few hundredths of a
// second, beside a Chromium that is starting on the same cores, and most starts
// never show it.
void MainWindow::makeMissingPage() {
  if (missing_) return;
  missing_ = new WebView2MissingPage(actions_.openRuntimeDownload, actions_.recheckRuntime, root_);
  root_->addWidget(missing_);
}

void MainWindow::showRootPage(RootPageState state, bool rechecking) {
  // The page must exist before the switch below uses it; in other states missing_ may still be
  // null, which the next line allows for.
  if (state == RootPageState::missing) makeMissingPage();
  if (missing_) missing_->setRechecking(rechecking);
  if (state == RootPageState::shell && !shellShown_) {
    shellShown_ = true;
    // After the shell's first frame: shown (once, whoever comes first) and in its normal place.
    QTimer::singleShot(0, this, [this] {
      desktop_.showDesktopWindowOnce();
      desktop_.ensureDesktopWindowNormal();
    });
  }
  root_->setCurrentWidget(state == RootPageState::checking  ? checking_
                          : state == RootPageState::missing ? static_cast<QWidget*>(missing_)
                                                            : shell_);
}

void MainWindow::showShellContent(ShellContent content, PanelState panel) {
  panel_->setState(panel);
  content_->setCurrentWidget(content == ShellContent::progress ? progress_
                             : content == ShellContent::panel  ? static_cast<QWidget*>(panel_)
                             : content == ShellContent::loadFailure
                                 ? static_cast<QWidget*>(failure_)
                                 : webViewHolder_);
  if (content == ShellContent::webView) embedder_.focusBrowser();
}

void MainWindow::setToolbar(ToolbarState toolbar) {
  toolbar_->setState(toolbar);
}

void MainWindow::showWaitingNote(const std::string& note) {
  waitingNote_->setText(QString::fromStdString(note));
}

// The texts are filled in before the switch, so the page never appears with those of an earlier
// failure.
void MainWindow::showLoadFailure(const LoadFailureView& failure) {
  failure_->setFailure(failure);
  content_->setCurrentWidget(failure_);
}

void MainWindow::embedBrowser(pid_t browserPid) {
  // The old container is cleared from the pointer at once but deleted only when control returns to
  // the event loop. Until the embedder delivers a new one, browserContainer() returns null rather
  // than a dying widget.
  if (browserContainer_) {
    browserContainer_->deleteLater();
    browserContainer_ = nullptr;
  }
  embedder_.embed(browserPid, [this](QWidget* container) {
    container->setParent(webViewHolder_);
    webViewHolder_->layout()->addWidget(container);
    browserContainer_ = container;
  });
}

void MainWindow::showImageDebug(const ImageDebugView& view, bool open) {
  if (open) {
    imageDebugSheet_->openWith(view);
  } else if (imageDebugSheet_->isVisible()) {
    imageDebugSheet_->setView(view);
  }
}

void MainWindow::ensureDesktopWindowNormal() {
  desktop_.ensureDesktopWindowNormal();
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == webViewHolder_ && event->type() == QEvent::Resize && actions_.contentAreaChanged) {
    auto screen = webViewHolder_->screen()->size();
    actions_.contentAreaChanged(ContentArea{webViewHolder_->width(), webViewHolder_->height(),
                                            screen.width(), screen.height()});
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::changeEvent(QEvent* event) {
  QMainWindow::changeEvent(event);
  // This event comes both when the window gains and when it loses activation; the second test
  // picks out the gain.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) embedder_.focusBrowser();
}

}  // namespace kiv
