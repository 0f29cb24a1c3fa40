// Deep-link texts from launch arguments and second launches: normalising
// never crashes, and a normalised URL normalises to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/deep_link.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto once = brevanto::normalize_url(text);
  if (!once) return 0;
  auto twice = brevanto::normalize_url(*once);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
