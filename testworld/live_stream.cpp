#include "live_stream.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::testworld {
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
constexpr auto kAsTuple = asio::as_tuple(asio::use_awaitable);

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("live stream: " + what + ": " + std::strerror(errno));
}

std::vector<std::string> encoderArguments() {
  return {"-hide_banner", "-loglevel", "error", "-nostdin",
          // Both inputs paced, so that neither runs ahead of the clock.
          "-re", "-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25", "-re", "-f", "lavfi", "-i",
          "sine=frequency=440:sample_rate=44100", "-c:v", "libx264", "-preset", "ultrafast",
          "-tune", "zerolatency", "-profile:v", "baseline", "-pix_fmt", "yuv420p", "-g", "25",
          "-keyint_min", "25", "-sc_threshold", "0", "-c:a", "aac", "-b:a", "64k",
          // A pipe cannot be rewound to write the length into the header.
          "-flvflags", "no_duration_filesize", "-f", "flv", "pipe:1"};
}

// Reads and drops what the encoder still writes, so that one blocked on a full
// pipe gets to its signal, until it has ended.
asio::awaitable<void> drainUntilExit(asio::posix::stream_descriptor& output,
                                     asio::posix::stream_descriptor& exited) {
  std::array<char, 16 * 1024> sink;
  for (;;) {
    auto [ec, size] = co_await output.async_read_some(asio::buffer(sink), kAsTuple);
    if (ec) break;
  }
  co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, kAsTuple);
}

}  // namespace

LiveStream::LiveStream(asio::any_io_executor executor)
    : executor_(executor), output_(executor), exited_(executor) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) fail("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
  // Sockets are not close-on-exec: an encoder holding a viewer's connection would keep it open.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::vector<std::string> argv{"ffmpeg"};
  for (auto& argument : encoderArguments()) argv.push_back(std::move(argument));
  std::vector<char*> argvPointers;
  for (auto& argument : argv) argvPointers.push_back(argument.data());
  argvPointers.push_back(nullptr);
  // Nothing of this process's environment but the search path: it may carry secrets.
  const char* path = std::getenv("PATH");
  std::string pathEntry = std::string("PATH=") + (path ? path : "/usr/bin:/bin");
  char* envp[] = {pathEntry.data(), nullptr};

  // The encoder must hear SIGTERM even when this process blocks it (the test world's
  // main waits for it with sigwait) or ignores it.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  int rc = posix_spawnp(&pid_, "ffmpeg", &actions, &attributes, argvPointers.data(), envp);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe[1]);
  if (rc != 0) {
    ::close(pipe[0]);
    errno = rc;
    fail("cannot start ffmpeg (is it installed?)");
  }
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) {
    int error = errno;
    ::close(pipe[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
    errno = error;
    fail("pidfd_open");
  }
  output_.assign(pipe[0]);
  exited_.assign(pidfd);
}

LiveStream::~LiveStream() {
  kill();
}

void LiveStream::kill() {
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  boost::system::error_code ignored;
  output_.close(ignored);
  exited_.close(ignored);
}

asio::awaitable<void> LiveStream::end() {
  if (reaped_) co_return;
  ::kill(pid_, SIGTERM);
  asio::steady_timer grace(executor_, kEndGrace);
  co_await (drainUntilExit(output_, exited_) || grace.async_wait(kAsTuple));
  // Ended by now, or past its grace: either way SIGKILL leaves nothing behind.
  kill();
}

}  // namespace kiv::testworld
