#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kiv {

// The head of one WebSocket frame as it comes on the wire (RFC 6455, section 5.2).
struct WebSocketFrameHead {
  enum Opcode : std::uint8_t {
    continuation = 0,
    text = 1,
    binary = 2,
    close = 8,
    ping = 9,
    pong = 10
  };

  bool fin = false;
  std::uint8_t reserved = 0;  // the three RSV bits; set only by a negotiated extension
  std::uint8_t opcode = 0;
  bool masked = false;
  std::size_t headBytes = 0;  // up to the payload, the masking key included
  std::uint64_t payloadBytes = 0;

  bool isData() const { return opcode == continuation || opcode == text || opcode == binary; }
  bool isControl() const { return opcode == close || opcode == ping || opcode == pong; }
  // Head and payload, or the most a uint64 holds when that overflows.
  std::uint64_t frameBytes() const;
};

// The head at the front of `bytes`, or none while it has not come whole.
std::optional<WebSocketFrameHead> readFrameHead(std::span<const unsigned char> bytes);

// Which frames a relay passes on as they came: data frames, without extensions,
// masked as a peer in that role masks them, and no larger than a limit. The rest
// (control frames, frames that break the protocol) are for the WebSocket itself.
struct FramePassing {
  bool masked = false;             // the peer is a client: its frames come masked
  std::uint64_t largestFrame = 0;  // a larger data frame goes to the WebSocket, to be refused

  bool passes(const WebSocketFrameHead& head) const;
};

// The frames at the front of some bytes, as a relay sees them.
struct FrameRun {
  std::size_t passing = 0;                 // bytes of whole frames that pass, one after another
  std::uint64_t missing = 1;               // bytes still to come for the frame after them
  std::optional<WebSocketFrameHead> stop;  // the first frame, when it does not pass
};

FrameRun readFrameRun(std::span<const unsigned char> bytes, const FramePassing& passing);

}  // namespace kiv
