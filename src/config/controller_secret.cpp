#include <sys/random.h>

#include <array>
#include <cerrno>

#include "base/hex_text.hpp"
#include "config/singbox/singbox_config.hpp"

namespace brevanto::config {

std::string derive_clash_api_secret() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // Blocks only until the kernel's pool is first seeded at boot.
    const auto n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no random source: never fall back to a guessable secret
  }
  return lower_hex(bytes);
}

}  // namespace brevanto::config
