/*
 * Hashes the bytes in one call and spells the digest out in hexadecimal.
 */
#include "common/digest.h"

#include <openssl/sha.h>

namespace common {

std::string sha256Hex(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof d);
  for (unsigned char b : d) {
    // High half first: 0xA7 gives "a", then "7".
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

}  // namespace common
