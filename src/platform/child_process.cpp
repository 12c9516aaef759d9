#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/settings.hpp"

extern char** environ;

namespace kiv {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// The DoH secret stays in this process: Chromium, its helpers and anything they
// start would otherwise carry it in their environment.
bool withheld(const std::string& name) {
  return name == kDohSecretVariable;
}

// A name in `extra` replaces the inherited one, so with PATH=/bin inherited and PATH=/opt given,
// only PATH=/opt is passed.
std::vector<std::string> mergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    std::string text(*entry);
    auto name = text.substr(0, text.find('='));
    if (!extra.count(name) && !withheld(name)) entries.push_back(text);
  }
  for (const auto& [name, value] : extra) {
    if (!withheld(name)) entries.push_back(name + "=" + value);
  }
  return entries;
}

// The pointers lead into `texts`, which must stay alive and unchanged until posix_spawn returns;
// the null ends the list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::spawn(asio::any_io_executor executor,
                                                  const Options& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int outputPipe[2] = {-1, -1};
  if (options.captureOutput && ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
  }
  if (options.captureOutput)
    posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  if (options.quiet) {
    if (!options.captureOutput)
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto errors = options.stderrFile.empty() ? std::string("/dev/null") : options.stderrFile;
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  int firstUnmapped = STDERR_FILENO + 1;
  for (auto [ours, theirs] : options.descriptors) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    firstUnmapped = std::max(firstUnmapped, theirs + 1);
  }
  // Sockets are not opened close-on-exec: without this a child would hold every
  // connection and port of ours open after we closed them.
  posix_spawn_file_actions_addclosefrom_np(&actions, firstUnmapped);

  std::vector<std::string> argv{options.executable};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  auto env = mergedEnvironment(options.environment);
  auto argvPointers = pointers(argv);
  auto envPointers = pointers(env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, options.executable.c_str(), &actions, nullptr, argvPointers.data(),
                       envPointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (outputPipe[1] >= 0) ::close(outputPipe[1]);
  if (rc != 0) {
    if (outputPipe[0] >= 0) ::close(outputPipe[0]);
    throw std::runtime_error("cannot start " + options.executable + ": " + std::strerror(rc));
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (outputPipe[0] >= 0) ::close(outputPipe[0]);
    throw std::runtime_error(std::string("pidfd_open failed: ") + std::strerror(errno));
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(executor, pid, pidfd, outputPipe[0]));
}

// Takes ownership of both descriptors; an `outputFd` of -1 leaves `output_` empty.
ChildProcess::ChildProcess(asio::any_io_executor executor, pid_t pid, int pidfd, int outputFd)
    : executor_(executor), pid_(pid), pidfd_(executor, pidfd) {
  if (outputFd >= 0) output_.emplace(executor, outputFd);
}

// A child that ended without reap seeing it still counts as running, so it is collected here and
// leaves no zombie.
ChildProcess::~ChildProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// WNOHANG gives 0 while the child runs. Once a status is stored the pid may belong to another
// process, so it is not waited for again.
void ChildProcess::reap() {
  if (exitStatus_) return;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exitStatus_ = status;
}

// The status is in waitpid's form: exit code 3 comes back as 768.
asio::awaitable<int> ChildProcess::waitForExit() {
  while (true) {
    reap();
    if (exitStatus_) co_return *exitStatus_;
    co_await pidfd_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

asio::awaitable<std::string> ChildProcess::readOutput() {
  std::string text;
  if (!output_) co_return text;
  // The read ends at end of file, or at an error: either way what came is the output.
  co_await asio::async_read(*output_, asio::dynamic_buffer(text),
                            asio::as_tuple(asio::use_awaitable));
  co_return text;
}

void ChildProcess::kill(int signal) {
  // The signal does not collect the child; waitForExit or the destructor does.
  if (running()) ::kill(pid_, signal);
}

namespace {

// A file for a child's stderr, removed when done with.
struct ErrorFile {
  std::filesystem::path path;
  ErrorFile() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "kestrune-stderr.XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd >= 0) {
      ::close(fd);
      path = pattern;
    }
  }
  ~ErrorFile() {
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove(path, ignored);
  }
  std::string firstLine() const {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
  }
};

std::string endOf(int status) {
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

asio::awaitable<CommandResult> runCommand(asio::any_io_executor executor, std::string executable,
                                          std::vector<std::string> arguments,
                                          Clock::duration limit) {
  ErrorFile errors;
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(executor,
                                {executable, arguments, {}, {}, true, true, errors.path.string()});
  } catch (const std::exception& e) {
    co_return CommandResult{std::nullopt, std::string("not started: ") + e.what()};
  }
  auto run = [](ChildProcess& process) -> asio::awaitable<std::pair<std::string, int>> {
    auto output = co_await process.readOutput();
    int status = co_await process.waitForExit();
    co_return std::pair{output, status};
  };
  Timer deadline(executor, limit);
  auto outcome = co_await (run(*child) || deadline.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) {
    child->kill(SIGKILL);
    co_return CommandResult{std::nullopt, "timed out", true};
  }
  auto [output, status] = std::get<0>(outcome);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) co_return CommandResult{output, {}};
  auto line = errors.firstLine();
  co_return CommandResult{std::nullopt, endOf(status) + (line.empty() ? "" : ": " + line)};
}

}  // namespace kiv
