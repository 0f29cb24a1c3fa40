// Large buffers that are filled once from start to end (a file's text, a
// parser's work areas, a long list of records) fault in one 4 KiB page at a
// time; on a virtual machine each fault is dear. Asking for transparent huge
// pages lets one fault bring in 2 MiB.
#pragma once
#include <cstddef>

namespace brevanto {

// Buffers smaller than this are left to the usual pages.
inline constexpr std::size_t k_huge_page_min_bytes = std::size_t{4} << 20;

// Advises the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Only advice: it does nothing
// for a small buffer or where the kernel has no such pages, and never fails.
// Call it before the buffer is written.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

}  // namespace brevanto
