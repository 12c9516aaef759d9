#pragma once

#include <sys/types.h>

#include <QObject>
#include <QTimer>
#include <QWidget>
#include <functional>

#include "platform/qt/embedded_full_screen.hpp"

namespace kiv {

// Puts Chromium's own top-level X11 window into a Qt widget: it looks for the
// window of the browser process while it is still unmapped and embeds it
// before it is first shown, then keeps the keyboard focus on it.
class ChromiumEmbedder : public QObject {
 public:
  static constexpr int kPollMs = 15;
  static constexpr int kGiveUpMs = 20000;

  explicit ChromiumEmbedder(QObject* parent = nullptr);
  static bool available();  // an X11 display is there

  // Calls `embedded` with the container widget once the window is in it.
  void embed(pid_t browserPid, std::function<void(QWidget* container)> embedded);
  void focusBrowser();

 private:
  void poll();

  QTimer timer_;
  QTimer focusTimer_;
  int focusWaitedMs_ = 0;
  pid_t pid_ = 0;
  unsigned long window_ = 0;
  int waitedMs_ = 0;
  std::function<void(QWidget*)> embedded_;
  EmbeddedFullScreen fullScreen_;
};

}  // namespace kiv
