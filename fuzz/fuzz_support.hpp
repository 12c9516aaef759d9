#pragma once

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

// Helpers shared by the fuzz targets. A broken expectation aborts, which
// libFuzzer reports as a crash and keeps the input of.
namespace kiv::fuzz {

inline std::string_view textOf(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input up to its first newline, and the rest: two texts from one input.
inline std::pair<std::string, std::string> splitAtNewline(std::string_view input) {
  auto newline = input.find('\n');
  if (newline == std::string_view::npos) return {std::string(input), ""};
  return {std::string(input.substr(0, newline)), std::string(input.substr(newline + 1))};
}

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz expectation broken: %s\n", what);
  std::abort();
}

inline void expect(bool holds, const char* what) {
  if (!holds) fail(what);
}

// Runs a coroutine of the real code to its end on a loop of its own and gives
// its result; what it throws is thrown here.
template <class T>
T runToEnd(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(work), boost::asio::use_future);
  io.run();
  return result.get();
}

// A folder of this process's own for the files a loader reads; emptied after
// each input, so that what one input left (a damaged file moved aside) does not
// change the next.
class ScratchFolder {
 public:
  ScratchFolder() {
    auto base = std::filesystem::exists("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                    : std::filesystem::temp_directory_path();
    path_ = base / ("kestrune-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path write(const std::string& name, std::string_view text) const {
    auto file = path_ / name;
    std::ofstream(file, std::ios::binary)
        .write(text.data(), static_cast<std::streamsize>(text.size()));
    return file;
  }

  void empty() const {
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      std::filesystem::remove_all(entry.path());
    }
  }

 private:
  std::filesystem::path path_;
};

}  // namespace kiv::fuzz
