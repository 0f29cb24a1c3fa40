#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>

namespace brevanto {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < k_huge_page_min_bytes) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace brevanto
