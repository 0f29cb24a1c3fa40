/*
 * Makes the secret that callers must present and compares what they send with it. A failure of the
 * generator is returned as an error, so no weaker secret takes its place.
 */
#include "bridge/secret.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "base/hex_text.hpp"

namespace brevanto::bridge {

std::expected<std::string, std::string> make_bridge_secret() {
  std::array<unsigned char, 32> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return std::unexpected(std::string("the system's random generator failed"));
  }
  return lower_hex(bytes);
}

bool secret_matches(std::string_view expected, std::string_view given) {
  // An unset secret matches nothing, not even an empty one. Equal sizes are also what
  // CRYPTO_memcmp needs to stay within both texts.
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

}  // namespace brevanto::bridge
