#include "platform/free_memory.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "support/sanitizers.hpp"

namespace kiv {
namespace {

double residentMegabytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * ::sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

// Freed memory below a block still in use stays with the process until it is
// handed back: 100 MB in small blocks, all freed but the last one.
TEST(FreeMemory, FreedBlocksGoBackToTheSystem) {
  if (test::kAddressSanitized)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed blocks in its quarantine";
  constexpr std::size_t kBlock = 64 * 1024;
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < 1600; ++i) {
    blocks.emplace_back(new char[kBlock]);
    std::memset(blocks.back().get(), 1, kBlock);
  }
  auto last = std::move(blocks.back());
  blocks.clear();
  double held = residentMegabytes();
  releaseFreeMemory();
  EXPECT_LT(residentMegabytes(), held - 50) << "resident " << held << " MB before";
}

}  // namespace
}  // namespace kiv
