#pragma once

#include <QAbstractNativeEventFilter>

namespace kiv {

// Answers the embedded Chromium window's requests for full screen as a window
// manager would, by setting its _NET_WM_STATE. Inside our window it is no
// top-level window any more, so the real window manager never answers, and
// Chromium, waiting for that answer, would never let the page leave full
// screen by Esc. The window itself keeps the size of the area it is in.
class EmbeddedFullScreen : public QAbstractNativeEventFilter {
 public:
  // Starts answering for `window`, which replaces any watched before.
  void watch(unsigned long window);
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  unsigned long window_ = 0;
  bool listening_ = false;
};

}  // namespace kiv
