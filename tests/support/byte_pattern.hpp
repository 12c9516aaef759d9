#pragma once

#include <cstddef>
#include <string>

namespace kiv::test {

// Bytes that do not repeat within a record or a read, so a piece lost, doubled or
// moved shows in a comparison.
inline std::string bytePattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return bytes;
}

}  // namespace kiv::test
