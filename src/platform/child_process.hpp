#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace kiv {

// A child process started without a shell. Its end is noticed at once through
// a pidfd, without blocking and without a process-wide SIGCHLD handler.
class ChildProcess {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> arguments;  // without argv[0]
    // Set on top of ours; the DoH secret's variable is never passed on.
    std::map<std::string, std::string> environment;
    std::vector<std::pair<int, int>> descriptors;  // (our fd, the child's fd number)
    bool captureOutput = false;                    // stdout into a pipe we read
    bool quiet = false;                            // stdout and stderr to /dev/null
    std::string stderrFile;                        // else stderr appended to this file
  };

  // Throws std::runtime_error when the process cannot be started.
  static std::unique_ptr<ChildProcess> spawn(boost::asio::any_io_executor executor,
                                             const Options& options);
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  bool running() const { return !exitStatus_; }
  std::optional<int> exitStatus() const { return exitStatus_; }

  // Completes when the process has ended; gives its wait status.
  boost::asio::awaitable<int> waitForExit();
  // Everything the process wrote to stdout until it closed it (captureOutput only).
  boost::asio::awaitable<std::string> readOutput();
  void kill(int signal);

 private:
  ChildProcess(boost::asio::any_io_executor executor, pid_t pid, int pidfd, int outputFd);
  void reap();

  boost::asio::any_io_executor executor_;
  pid_t pid_;
  boost::asio::posix::stream_descriptor pidfd_;
  std::optional<boost::asio::posix::stream_descriptor> output_;
  std::optional<int> exitStatus_;
};

// What running a command to its end gave.
struct CommandResult {
  std::optional<std::string> output;  // its standard output, when it ended with status 0
  std::string failure;    // else why: not started, timed out, or its end and first error line
  bool timedOut = false;  // it was killed at the limit
};

// Runs a command; one not done within `limit` is killed.
boost::asio::awaitable<CommandResult> runCommand(boost::asio::any_io_executor executor,
                                                 std::string executable,
                                                 std::vector<std::string> arguments,
                                                 Clock::duration limit);

}  // namespace kiv
