#include "base/kiv_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace kiv {
namespace {

// The UI thread may log too (its error hook), so the sinks take a lock.
std::mutex sinkMutex;
std::FILE* _logFileSink = nullptr;
std::filesystem::path logFilePath;

bool containsAny(std::string_view text, std::initializer_list<std::string_view> parts) {
  for (auto part : parts) {
    if (contains(text, part)) return true;
  }
  return false;
}

}  // namespace

std::string formatLogTimestamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1'000'000);
  long fraction = static_cast<long>(micros % 1'000'000);
  if (fraction < 0) {
    fraction += 1'000'000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[48];
  std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  length += std::snprintf(text + length, sizeof text - length, ".%03ld", fraction / 1000);
  if (fraction % 1000 != 0) {
    std::snprintf(text + length, sizeof text - length, "%03ld", fraction % 1000);
  }
  return text;
}

void consolePrint(const std::string& line) {
  std::lock_guard lock(sinkMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void kivLogKey(const std::string& message) {
  consolePrint(message);
  _writeFileLog(message);
}

void _writeFileLog(const std::string& message) {
  std::lock_guard lock(sinkMutex);
  if (!_logFileSink) return;
  std::string entry = "[" + formatLogTimestamp(std::chrono::system_clock::now()) + "] " + message;
  entry += '\n';
  std::fwrite(entry.data(), 1, entry.size(), _logFileSink);
}

void initKivFileLogging(const std::optional<std::filesystem::path>& dataRoot) {
  if (!dataRoot || dataRoot->empty()) return;
  // The log names hosts, addresses and the site's paths: for the user's eyes only.
  auto folder = kestruneDataFolder(dataRoot);
  if (!makePrivateFolder(folder)) return;
  auto path = folder / "kiv.log";
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // an existing log may have been made with wider modes
  std::FILE* file = ::fdopen(fd, "a");
  if (!file) {
    ::close(fd);
    return;
  }
  // Line-buffered: each entry is one write, and nothing waits for the disk.
  std::setvbuf(file, nullptr, _IOLBF, 1 << 16);
  std::lock_guard lock(sinkMutex);
  if (_logFileSink) std::fclose(_logFileSink);
  _logFileSink = file;
  logFilePath = path;
  std::string header = "--- " + formatLogTimestamp(std::chrono::system_clock::now()) + " ---\n";
  std::fwrite(header.data(), 1, header.size(), _logFileSink);
}

std::filesystem::path kivLogFilePath() {
  std::lock_guard lock(sinkMutex);
  return logFilePath;
}

bool shouldForwardWebViewConsole(std::string_view message, ConsoleLevel level) {
  if (level == ConsoleLevel::error) return true;
  if (containsAny(message, {"[FLV", "flv error", "MPEG-TS"})) return true;
  return contains(message, "[kiv-stream]") && shouldForwardKivJsLog(message);
}

bool shouldForwardKivJsLog(std::string_view message) {
  auto lower = toLower(message);
  if (containsAny(lower, {"failed", "error", "empty", "not ready"})) return true;
  if (contains(message, "posted mid=") && contains(message, "stream=")) return true;
  if (contains(message, "relay mid=") && contains(message, "stream=")) return true;
  if (containsAny(message, {"[kiv-bridge]", "[kiv-stream]", "[kiv-im]", "[kiv-ws]"})) return true;
  if (contains(message, "posted sendMatchData") && contains(message, "stream=")) return true;
  if (contains(message, "handler got active=") && !contains(message, "active=0")) return true;
  return containsAny(message, {"fetch flv failed", "xhr flv error", "video element error"});
}

}  // namespace kiv
