#include "platform/qt/embedded_full_screen.hpp"

#include <xcb/xcb.h>

#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <vector>

// Xlib's macros (None, Bool, ...) clash with Qt's names: it comes last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kiv {
namespace {

constexpr long kAdd = 1, kToggle = 2;  // actions of a _NET_WM_STATE message; 0 removes

::Display* x11Display() {
  auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return x11 ? x11->display() : nullptr;
}

std::vector<Atom> stateOf(::Display* display, Window window, Atom state) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, remaining = 0;
  unsigned char* data = nullptr;
  std::vector<Atom> atoms;
  if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                         &remaining, &data) == Success &&
      data && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    atoms.assign(values, values + count);
  }
  if (data) XFree(data);
  return atoms;
}

// Chromium lets the page out of full screen at the next change of its window's
// size, which a real window manager's leaving makes; here the size stays that
// of the area, so it changes by a pixel and, a while later, back. A shrink and
// a growth that reach a busy Chromium together are no change to its page, which
// would then stay in full screen with no way out by Esc.
constexpr int kNudgeMs = 250;

void nudgeSize(::Display* display, Window window) {
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || attributes.height < 2) return;
  int width = attributes.width, height = attributes.height;
  XResizeWindow(display, window, width, height - 1);
  QTimer::singleShot(kNudgeMs, qGuiApp, [display, window, width, height] {
    XWindowAttributes now;
    // A size given meanwhile, by the area around it, stands.
    if (!XGetWindowAttributes(display, window, &now) || now.width != width ||
        now.height != height - 1)
      return;
    XResizeWindow(display, window, width, height);
    XFlush(display);
  });
}

}  // namespace

void EmbeddedFullScreen::watch(unsigned long window) {
  window_ = window;
  auto* display = x11Display();
  if (!display || listening_) return;
  // The requests go to the root window; adding to what Qt listens for there.
  Window root = DefaultRootWindow(display);
  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, root, &attributes)) return;
  XSelectInput(display, root, attributes.your_event_mask | SubstructureNotifyMask);
  XFlush(display);
  qGuiApp->installNativeEventFilter(this);
  listening_ = true;
}

bool EmbeddedFullScreen::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t" || !window_) return false;
  auto* event = static_cast<xcb_generic_event_t*>(message);
  if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
  auto* request = reinterpret_cast<xcb_client_message_event_t*>(event);
  auto* display = x11Display();
  Atom state = XInternAtom(display, "_NET_WM_STATE", False);
  Atom fullScreen = XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False);
  if (request->window != window_ || request->type != state || request->format != 32) return false;
  const auto* data = request->data.data32;
  if (data[1] != fullScreen && data[2] != fullScreen) return false;
  auto atoms = stateOf(display, window_, state);
  auto at = std::find(atoms.begin(), atoms.end(), fullScreen);
  bool isFull = at != atoms.end();
  long action = static_cast<long>(data[0]);
  bool wantFull = action == kToggle ? !isFull : action == kAdd;
  if (wantFull == isFull) return false;
  if (wantFull) {
    atoms.push_back(fullScreen);
  } else {
    atoms.erase(at);
  }
  std::vector<unsigned long> values(atoms.begin(), atoms.end());
  XChangeProperty(display, window_, state, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values.data()), static_cast<int>(values.size()));
  if (!wantFull) nudgeSize(display, window_);
  XFlush(display);
  return false;
}

}  // namespace kiv
