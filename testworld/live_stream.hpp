#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>

namespace kiv::testworld {

// A live match made as it is watched: ffmpeg encoding a test picture and tone to
// H.264 + AAC in FLV at real-time pace, a keyframe every second so that a viewer
// who joins starts at once, written to a pipe that output() reads.
class LiveStream {
 public:
  // How long the encoder has to end by itself after SIGTERM before it is killed.
  static constexpr auto kEndGrace = std::chrono::milliseconds(1000);

  // Throws std::runtime_error when ffmpeg cannot be started.
  explicit LiveStream(boost::asio::any_io_executor executor);
  // Kills and reaps the encoder if it still runs.
  ~LiveStream();
  LiveStream(const LiveStream&) = delete;
  LiveStream& operator=(const LiveStream&) = delete;

  pid_t pid() const { return pid_; }
  bool reaped() const { return reaped_; }
  boost::asio::posix::stream_descriptor& output() { return output_; }

  // Asks the encoder to end, drains what it still writes, kills it when the grace
  // runs out, and reaps it.
  boost::asio::awaitable<void> end();
  // Kills and reaps the encoder at once.
  void kill();

 private:
  boost::asio::any_io_executor executor_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  boost::asio::posix::stream_descriptor output_;
  boost::asio::posix::stream_descriptor exited_;  // a pidfd: readable once the encoder has ended
};

}  // namespace kiv::testworld
