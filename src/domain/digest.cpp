#include "domain/digest.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <span>

#include "base/hex_text.hpp"

namespace brevanto {

std::string sha256_hex_prefix(std::string_view text, std::size_t bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // SHA-256 of the default provider fails only in a broken installation; ids
  // made without it would collide or silently merge unrelated records, so
  // stop instead.
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length < 32)
    std::abort();
  return lower_hex(std::span(digest.data(), std::min<std::size_t>(bytes, length)));
}

}  // namespace brevanto
