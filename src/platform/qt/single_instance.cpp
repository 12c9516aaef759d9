/*
 * Uses a named local socket as the guard: whoever can connect to the name is a later start,
 * whoever listens on it is the running instance.
 */
#include "platform/qt/single_instance.hpp"

#include <QLocalSocket>

#include "base/kiv_log.hpp"

namespace kiv {
namespace {

constexpr int kAnswerMs = 1500;

}  // namespace

SingleInstance::SingleInstance(QString name) : name_(std::move(name)) {}

bool SingleInstance::handOverToRunning() {
  QLocalSocket socket;
  socket.connectToServer(name_);
  if (!socket.waitForConnected(kAnswerMs)) return false;
  socket.write("raise\n");
  socket.waitForBytesWritten(kAnswerMs);
  return true;
}

// Call this only after handOverToRunning() returned false, since the removal would take the name
// from a live instance too.
void SingleInstance::listen(std::function<void()> raise) {
  // A server left behind by a crashed run would block the name.
  QLocalServer::removeServer(name_);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(name_)) {
    kivLogKey("[kiv] single-instance guard unavailable: " + server_.errorString().toStdString());
    return;
  }
  QObject::connect(&server_, &QLocalServer::newConnection, &server_, [this, raise] {
    // Drains every waiting connection; connecting is itself the signal, so the bytes sent are not
    // read.
    while (auto* socket = server_.nextPendingConnection()) {
      socket->deleteLater();
      raise();
    }
  });
}

}  // namespace kiv
