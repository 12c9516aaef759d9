/*
 * Writes text on one background thread, keeping only the newest text still waiting. submit fills a
 * single slot, run empties it, and flush blocks until no text waits and no write is running. The
 * destructor lets run write what is left before joining.
 */
#include "platform/background_file_writer.hpp"

#include <exception>

namespace kiv {

BackgroundFileWriter::BackgroundFileWriter(std::function<void(const std::string&)> write,
                                           std::function<void(const std::string&)> onFailure)
    : write_(std::move(write)), onFailure_(std::move(onFailure)), thread_([this] { run(); }) {}

BackgroundFileWriter::~BackgroundFileWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void BackgroundFileWriter::submit(std::string text) {
  {
    std::lock_guard lock(mutex_);
    // While A is being written, submitting B and then C writes A and C, never B.
    waiting_ = std::move(text);
  }
  changed_.notify_all();
}

void BackgroundFileWriter::flush() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return !waiting_ && !writing_; });
}

std::size_t BackgroundFileWriter::writesDone() const {
  std::lock_guard lock(mutex_);
  return writesDone_;
}

void BackgroundFileWriter::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return waiting_ || stopping_; });
    if (!waiting_) return;  // stopping, with nothing left to write
    std::string text = std::move(*waiting_);
    // A moved-from optional still holds a value; without the reset the loop would write again.
    waiting_.reset();
    // Set under the same lock that emptied the slot, so flush cannot return before this write
    // ends.
    writing_ = true;
    lock.unlock();
    std::string failure;
    try {
      write_(text);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) onFailure_(failure);
    lock.lock();
    writing_ = false;
    ++writesDone_;
    changed_.notify_all();
  }
}

}  // namespace kiv
