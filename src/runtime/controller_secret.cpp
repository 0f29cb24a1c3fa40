/*
 * Draws 16 bytes from the kernel's random source and spells them as hex, or passes on the system's
 * error text.
 */
#include "runtime/controller_secret.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/hex_text.hpp"

namespace brevanto::runtime {

std::expected<std::string, std::string> generate_controller_secret() {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const auto n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      // A signal interrupted the call before it gave any bytes: ask again.
      if (errno == EINTR) continue;
      return std::unexpected(std::string("random source: ") + std::strerror(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return lower_hex(bytes);
}

}  // namespace brevanto::runtime
