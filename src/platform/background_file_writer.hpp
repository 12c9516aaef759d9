#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kiv {

// Hands whole-file texts to a thread of its own, so that a slow disk (an
// fsync per write) never holds up the thread that serves the pages. A text
// handed over while another is being written replaces any still waiting:
// only the newest is written next.
class BackgroundFileWriter {
 public:
  // `write` puts one text on disk; what it throws goes to `onFailure`.
  BackgroundFileWriter(std::function<void(const std::string&)> write,
                       std::function<void(const std::string& error)> onFailure);
  // Writes what is still waiting first.
  ~BackgroundFileWriter();

  void submit(std::string text);
  // Returns once every text handed over so far has been written (or has failed).
  void flush();
  std::size_t writesDone() const;

 private:
  void run();

  std::function<void(const std::string&)> write_;
  std::function<void(const std::string&)> onFailure_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> waiting_;
  bool writing_ = false;
  bool stopping_ = false;
  std::size_t writesDone_ = 0;
  std::thread thread_;
};

}  // namespace kiv
