/*
 * Parses WebSocket frame heads and measures how many bytes at the front of a buffer are whole
 * frames a relay may pass on untouched. readFrameRun walks the buffer frame by frame, asking
 * readFrameHead and then FramePassing::passes about each, and stops at the first that is
 * incomplete or refused. No state is kept between calls.
 */
#include "platform/http/websocket_frames.hpp"

#include <limits>

namespace kiv {

std::uint64_t WebSocketFrameHead::frameBytes() const {
  constexpr auto kMost = std::numeric_limits<std::uint64_t>::max();
  return payloadBytes > kMost - headBytes ? kMost : payloadBytes + headBytes;
}

std::optional<WebSocketFrameHead> readFrameHead(std::span<const unsigned char> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  WebSocketFrameHead head;
  head.fin = (bytes[0] & 0x80) != 0;
  head.reserved = static_cast<std::uint8_t>((bytes[0] >> 4) & 0x07);
  head.opcode = bytes[0] & 0x0f;
  head.masked = (bytes[1] & 0x80) != 0;
  std::uint64_t length = bytes[1] & 0x7f;
  std::size_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  // A second byte of 0xFE means masked with length code 126: 2 + 2 + 4 = 8 head bytes.
  head.headBytes = 2 + extended + (head.masked ? 4 : 0);
  if (bytes.size() < head.headBytes) return std::nullopt;
  if (extended > 0) {
    length = 0;
    for (std::size_t i = 0; i < extended; ++i) length = (length << 8) | bytes[2 + i];
  }
  head.payloadBytes = length;
  return head;
}

bool FramePassing::passes(const WebSocketFrameHead& head) const {
  return head.isData() && head.reserved == 0 && head.masked == masked &&
         head.payloadBytes <= largestFrame;
}

FrameRun readFrameRun(std::span<const unsigned char> bytes, const FramePassing& passing) {
  FrameRun run;
  for (;;) {
    auto head = readFrameHead(bytes);
    if (!head) return run;
    if (!passing.passes(*head)) {
      // A refused frame is reported only at the very front; behind passing frames it shows up once
      // those are consumed and the rest is read again.
      if (run.passing == 0) run.stop = head;
      return run;
    }
    if (head->frameBytes() > bytes.size()) {
      run.missing = head->frameBytes() - bytes.size();
      return run;
    }
    run.passing += head->frameBytes();
    bytes = bytes.subspan(head->frameBytes());
  }
}

}  // namespace kiv
