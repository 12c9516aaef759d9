#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kiv {

// The head of one WebSocket frame as it comes on the wire (RFC 6455, section 5.2).
struct WebSocketFrameHead {
  enum Opcode : std::uint8_t { continuation = 0, text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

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

}  // namespace kiv
