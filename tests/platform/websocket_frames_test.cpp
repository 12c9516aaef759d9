/*
 * Checks two layers of WebSocket reading: readFrameHead decodes one head from raw bytes, or yields
 * nothing while the head is incomplete, and readFrameRun measures how many leading bytes are whole
 * frames that a FramePassing lets through. The helpers build the input: single heads byte by byte,
 * small whole frames, and streams of several frames. The run tests rest on the head fields, since
 * masking, reserved bits, opcode and length decide where a run stops.
 */
#include "platform/http/websocket_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kiv {
namespace {

std::vector<unsigned char> bytes(std::initializer_list<int> values) {
  std::vector<unsigned char> out;
  for (int value : values) out.push_back(static_cast<unsigned char>(value));
  return out;
}

TEST(WebSocketFrameHeadTest, ReadsEachLengthFormAndTheMaskingKeyIntoTheHeadSize) {
  struct Case {
    const char* what;
    std::vector<unsigned char> wire;
    bool fin;
    int opcode;
    bool masked;
    // Two fixed bytes, plus 0, 2 or 8 for an extended length, plus 4 for a masking key: the masked
    // 64-bit row gives 2 + 8 + 4 = 14.
    std::size_t headBytes;
    // Extended lengths are read high byte first, so 0x01 0x00 is 256. The rows hold no payload
    // bytes, so a head must be readable before its payload arrives.
    std::uint64_t payloadBytes;
  };
  const Case cases[] = {
      {"short text", bytes({0x81, 0x05}), true, 1, false, 2, 5},
      {"masked continuation, not final", bytes({0x00, 0x83, 1, 2, 3, 4}), false, 0, true, 6, 3},
      {"16-bit length", bytes({0x82, 0x7e, 0x01, 0x00}), true, 2, false, 4, 256},
      {"64-bit length, masked", bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 0, 9, 9, 9, 9}), true, 2,
       true, 14, 1 << 20},
      {"close without status", bytes({0x88, 0x00}), true, 8, false, 2, 0},
  };
  for (const auto& c : cases) {
    auto head = readFrameHead(c.wire);
    // Fatal, because the lines below dereference head.
    ASSERT_TRUE(head) << c.what;
    EXPECT_EQ(head->fin, c.fin) << c.what;
    EXPECT_EQ(head->opcode, c.opcode) << c.what;
    EXPECT_EQ(head->masked, c.masked) << c.what;
    EXPECT_EQ(head->headBytes, c.headBytes) << c.what;
    EXPECT_EQ(head->payloadBytes, c.payloadBytes) << c.what;
    EXPECT_EQ(head->frameBytes(), c.headBytes + c.payloadBytes) << c.what;
    // Any shorter prefix is not a head yet.
    for (std::size_t size = 0; size < c.headBytes; ++size)
      EXPECT_FALSE(readFrameHead(std::span(c.wire.data(), size))) << c.what << ", " << size;
  }
}

TEST(WebSocketFrameHeadTest, TellsDataFromControlAndReadsTheReservedBits) {
  auto ping = readFrameHead(bytes({0x89, 0x00}));
  EXPECT_TRUE(ping->isControl());
  EXPECT_FALSE(ping->isData());
  // 0xc1 is 1100 0001 in binary: the final bit, reserved bits 100, which read as 4, and opcode 1.
  auto compressed = readFrameHead(bytes({0xc1, 0x00}));
  EXPECT_TRUE(compressed->isData());
  EXPECT_EQ(compressed->reserved, 4);
  auto unknown = readFrameHead(bytes({0x83, 0x00}));
  EXPECT_FALSE(unknown->isData());
  EXPECT_FALSE(unknown->isControl());
}

TEST(WebSocketFrameHeadTest, AHugeLengthDoesNotWrapTheFrameSize) {
  // The head takes 10 bytes, and 2^64 - 1 + 10 would wrap round to 9, a frame that looks tiny and
  // complete. The sum has to stop at the largest value instead.
  auto head = readFrameHead(bytes({0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->frameBytes(), std::numeric_limits<std::uint64_t>::max());
}

// Builds a whole frame with the short length form only, so payload must stay at 125 or below: 126
// and 127 in those seven bits announce an extended length. The payload is plain 'x' even when
// masked, which is enough for tests that look at sizes and heads.
std::vector<unsigned char> frame(int first, std::size_t payload, bool masked) {
  std::vector<unsigned char> wire{static_cast<unsigned char>(first),
                                  static_cast<unsigned char>((masked ? 0x80 : 0) | payload)};
  if (masked) wire.insert(wire.end(), {1, 2, 3, 4});
  wire.insert(wire.end(), payload, 'x');
  return wire;
}

std::vector<unsigned char> joined(std::initializer_list<std::vector<unsigned char>> parts) {
  std::vector<unsigned char> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(WebSocketFramesTest, ARunHoldsTheWholeDataFramesBeforeTheFirstThatDoesNotPass) {
  // The oversized frame below has a payload of 101, one more than this limit.
  const FramePassing fromClient{.masked = true, .largestFrame = 100};
  auto text = frame(0x81, 5, true);      // 11 bytes
  auto fragment = frame(0x01, 3, true);  // 9 bytes, not final
  auto ping = frame(0x89, 2, true);      // 8 bytes
  auto unmasked = frame(0x81, 5, false);
  auto compressed = frame(0xc1, 5, true);
  auto unknown = frame(0x83, 1, true);
  auto large = frame(0x82, 101, true);
  struct Case {
    const char* what;
    std::vector<unsigned char> wire;
    std::size_t passing;
    // Bytes still needed before the run can grow. With 7 of the last text frame's 11 bytes present
    // it is 4; where no complete head follows, or a frame stopped the run, the rows expect 1.
    std::uint64_t missing;
    int stop;  // the stopping frame's opcode, or -1
  };
  const Case cases[] = {
      {"nothing yet", {}, 0, 1, -1},
      {"half a head", {0x81}, 0, 1, -1},
      {"data frames, then one half come",
       joined({text, fragment, std::vector<unsigned char>(text.begin(), text.begin() + 7)}), 20, 4,
       -1},
      {"a ping first", joined({ping, text}), 0, 1, 9},
      {"data, then a ping", joined({text, ping, text}), 11, 1, -1},
      {"an unmasked frame from a client", unmasked, 0, 1, 1},
      {"an extension's bit", compressed, 0, 1, 1},
      {"an unknown opcode", unknown, 0, 1, 3},
      {"a frame over the limit", large, 0, 1, 2},
  };
  for (const auto& c : cases) {
    auto run = readFrameRun(c.wire, fromClient);
    EXPECT_EQ(run.passing, c.passing) << c.what;
    EXPECT_EQ(run.missing, c.missing) << c.what;
    // Opcode 0 is a real one, the continuation frame, so -1 stands for no stop.
    EXPECT_EQ(run.stop ? run.stop->opcode : -1, c.stop) << c.what;
  }
}

TEST(WebSocketFramesTest, FromAServerOnlyUnmaskedFramesPass) {
  const FramePassing fromServer{.masked = false, .largestFrame = 100};
  // A 2-byte head and 4 bytes of payload make the 6.
  EXPECT_EQ(readFrameRun(frame(0x82, 4, false), fromServer).passing, 6u);
  EXPECT_TRUE(readFrameRun(frame(0x82, 4, true), fromServer).stop);
}

}  // namespace
}  // namespace kiv
