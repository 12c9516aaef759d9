#pragma once

#include <QLocalServer>
#include <QString>
#include <functional>

namespace kiv {

// One client per user: a second start asks the first to come to the front
// and ends, since two browsers cannot share one profile.
class SingleInstance {
 public:
  explicit SingleInstance(QString name);
  // True when another instance answered (and was asked to come forward).
  bool handOverToRunning();
  // Listens for later starts; `raise` runs when one knocks.
  void listen(std::function<void()> raise);

 private:
  QString name_;
  QLocalServer server_;
};

}  // namespace kiv
