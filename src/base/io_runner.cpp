#include "base/io_runner.hpp"

#include "base/spawn.hpp"

namespace kiv {

IoRunner::IoRunner() : work_(context_.get_executor()) {}

IoRunner::~IoRunner() {
  stop();
}

void IoRunner::start() {
  thread_ = std::thread([this] {
    for (;;) {
      try {
        context_.run();
        return;
      } catch (...) {
        // A handler threw: log it and keep the loop alive.
        logUncaught(std::current_exception());
      }
    }
  });
}

void IoRunner::stop() {
  work_.reset();
  context_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace kiv
