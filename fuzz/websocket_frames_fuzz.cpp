// Bytes from either side of a chat tunnel, as the relay scans them for the
// frames it passes on: the first byte picks the side, the rest is the wire.
#include <span>

#include "fuzz_support.hpp"
#include "platform/http/websocket_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv;
  if (size == 0) return 0;
  const FramePassing passing{.masked = (data[0] & 1) != 0, .largestFrame = 1 << 16};
  std::span<const unsigned char> wire(data + 1, size - 1);
  auto run = readFrameRun(wire, passing);
  fuzz::expect(run.passing <= wire.size(), "a run longer than the bytes");
  fuzz::expect(!run.stop || run.passing == 0, "a stop after frames that pass");
  fuzz::expect(!run.stop || !passing.passes(*run.stop), "a stop at a frame that passes");
  // The run is whole frames that pass, end to end.
  auto rest = wire.first(run.passing);
  while (!rest.empty()) {
    auto head = readFrameHead(rest);
    fuzz::expect(head && passing.passes(*head), "a run holding a frame that does not pass");
    fuzz::expect(head->frameBytes() <= rest.size(), "a run ending inside a frame");
    rest = rest.subspan(head->frameBytes());
  }
  return 0;
}
