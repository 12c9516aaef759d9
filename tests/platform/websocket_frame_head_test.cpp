/*
 * Feeds hand-written bytes to readFrameHead and checks the decoded head of a WebSocket frame. A
 * head comes back only once its last byte is there, and frameBytes() then adds head and payload
 * sizes without overflowing. No payload is supplied in these inputs, since a head can be read
 * before its payload arrives.
 */
#include "platform/http/websocket_frame_head.hpp"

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
    std::size_t headBytes;
    std::uint64_t payloadBytes;
  };
  // Head sizes are 2 bytes, plus 2 or 8 for a longer length, plus 4 for a masking key: the masked
  // 64-bit case has 2 + 8 + 4 = 14. Lengths are big-endian, so 0x01 0x00 is 256.
  const Case cases[] = {
      {"short text", bytes({0x81, 0x05}), true, 1, false, 2, 5},
      {"masked continuation, not final", bytes({0x00, 0x83, 1, 2, 3, 4}), false, 0, true, 6, 3},
      {"16-bit length", bytes({0x82, 0x7e, 0x01, 0x00}), true, 2, false, 4, 256},
      {"64-bit length, masked",
       bytes({0x82, 0xff, 0, 0, 0, 0, 0, 0x10, 0, 0, 9, 9, 9, 9}), true, 2, true, 14, 1 << 20},
      {"close without status", bytes({0x88, 0x00}), true, 8, false, 2, 0},
  };
  for (const auto& c : cases) {
    auto head = readFrameHead(c.wire);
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
  // The head takes 10 bytes, so a plain 64-bit sum would wrap round to 9; the size stays at the
  // maximum instead.
  auto head = readFrameHead(bytes({0x82, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->frameBytes(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace kiv
