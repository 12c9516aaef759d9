#pragma once

#include <QApplication>

namespace kiv::test {

// The one QApplication of a window test process. Never destroyed: Qt's own
// statics may be gone by the time static objects die.
inline QApplication& application() {
  static int argc = 1;
  static char name[] = "kestrune-window-test";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

}  // namespace kiv::test
