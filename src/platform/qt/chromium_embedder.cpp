#include "platform/qt/chromium_embedder.hpp"

#include <QGuiApplication>
#include <QWindow>

#include "base/kiv_log.hpp"

// Xlib's macros (None, Bool, ...) clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace kiv {
namespace {

constexpr int kHelperWindowLimit = 50;  // Chromium's hidden helper windows are tiny

::Display* x11Display() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

bool windowBelongsTo(::Display* display, Window window, pid_t pid) {
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  if (pidAtom == None) return false;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  bool match = false;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &remaining, &data) == Success &&
      data && count == 1 && format == 32) {
    match = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
  }
  if (data) XFree(data);
  if (!match) return false;
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes)) return false;
  return !attributes.override_redirect && attributes.width > kHelperWindowLimit &&
         attributes.height > kHelperWindowLimit;
}

// Looks only at direct children of the root. A reparenting window manager moves a mapped window
// into a frame of its own, so there the search has to succeed while the window is still unmapped.
Window findBrowserWindow(::Display* display, pid_t pid) {
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned int count = 0;
  Window found = 0;
  if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
  for (unsigned int i = 0; i < count && !found; ++i) {
    if (windowBelongsTo(display, children[i], pid)) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

ChromiumEmbedder::ChromiumEmbedder(QObject* parent) : QObject(parent) {
  timer_.setInterval(kPollMs);
  connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
  focusTimer_.setInterval(kPollMs);
  connect(&focusTimer_, &QTimer::timeout, this, [this] { focusBrowser(); });
}

bool ChromiumEmbedder::available() {
  return x11Display() != nullptr;
}

// May be called again for a new process: the old search state and focus retries are dropped first.
// Without a display, `embedded` is not called.
void ChromiumEmbedder::embed(pid_t browserPid, std::function<void(QWidget*)> embedded) {
  pid_ = browserPid;
  window_ = 0;
  waitedMs_ = 0;
  focusTimer_.stop();
  embedded_ = std::move(embedded);
  if (!available()) {
    kivLogKey("[kiv] no X11 display: the web view stays in Chromium's own window");
    return;
  }
  timer_.start();
  poll();
}

void ChromiumEmbedder::poll() {
  auto* display = x11Display();
  Window window = display ? findBrowserWindow(display, pid_) : 0;
  waitedMs_ += kPollMs;
  if (!window) {
    if (waitedMs_ > kGiveUpMs) {
      timer_.stop();
      kivLogKey("[kiv] Chromium's window did not appear; it stays on its own");
    }
    return;
  }
  timer_.stop();
  window_ = window;
  fullScreen_.watch(window);
  auto* foreign = QWindow::fromWinId(static_cast<WId>(window));
  auto* container = QWidget::createWindowContainer(foreign);
  container->setFocusPolicy(Qt::StrongFocus);
  if (embedded_) embedded_(container);
  focusWaitedMs_ = 0;
  focusBrowser();
}

void ChromiumEmbedder::focusBrowser() {
  auto* display = x11Display();
  if (!display || !window_) return;
  // X refuses the focus for a window that is not viewable yet, and Chromium
  // maps its window a moment after it is embedded: try again until it is.
  XWindowAttributes attributes;
  bool viewable =
      XGetWindowAttributes(display, window_, &attributes) && attributes.map_state == IsViewable;
  if (!viewable) {
    focusWaitedMs_ += kPollMs;
    if (focusWaitedMs_ <= kGiveUpMs) focusTimer_.start();
    return;
  }
  focusTimer_.stop();
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  XFlush(display);
}

}  // namespace kiv
