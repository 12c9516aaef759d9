/*
 * Hashes the bytes with one call to OpenSSL's digest interface, then spells each digest byte as
 * two lowercase hexadecimal characters, high half first: 0xAF becomes "af".
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

namespace kiv {

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

}  // namespace kiv
