/*
 * Prepares the memory of large buffers through madvise before they are filled. One function only
 * leaves a hint on the range, another faults its pages in at once, and populated_copy does the
 * latter between allocating and copying. Results of madvise are dropped, since a refusal costs
 * only speed.
 */
#include "base/huge_pages.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>

#include "base/parallel_runs.hpp"

namespace brevanto {

void advise_huge_pages(const void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < k_huge_page_min_bytes) return;
  constexpr std::uintptr_t huge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounded inwards, so memory outside the buffer gets no advice: 4 MiB starting at address 1 MiB
  // gives 2 MiB to 4 MiB.
  const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(huge - 1);
  if (last <= first) return;
  (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void populate_pages(void* data, std::size_t bytes) noexcept {
  if (data == nullptr || bytes < k_populate_min_bytes) return;
  constexpr std::uintptr_t page = 4096;
  // Rounded outwards, as madvise needs a page-aligned start; neighbours' bytes on the edge pages
  // keep their values.
  const auto begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
  const std::size_t pages = (end - begin) / page;
  constexpr std::size_t k_pages_per_run = 256;  // 1 MiB
  constexpr std::size_t k_most_runs = 8;
  try {
    for_each_run(pages, run_count(pages, k_pages_per_run, k_most_runs),
                 [&](std::size_t, std::size_t first, std::size_t last) {
                   if (last > first)
                     (void)::madvise(reinterpret_cast<void*>(begin + first * page), (last - first) * page,
                                     MADV_POPULATE_WRITE);
                 });
  } catch (...) {
    // Only a help: the writes fault the pages in themselves.
  }
}

std::string populated_copy(std::string_view text) {
  if (text.size() < k_populate_min_bytes) return std::string(text);
  std::string out;
  // A plain resize would zero the text first, touching every page on this one thread before
  // populate_pages could help.
  out.resize_and_overwrite(text.size(), [&](char* at, std::size_t size) {
    populate_pages(at, size);
    std::memcpy(at, text.data(), size);
    return size;
  });
  return out;
}

}  // namespace brevanto
