// Large buffers that are filled once from start to end (a file's text, a
// parser's work areas, a long list of records) fault in one 4 KiB page at a
// time; on a virtual machine each fault is dear. Asking for transparent huge
// pages lets one fault bring in 2 MiB.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace brevanto {

// Buffers smaller than this are left to the usual pages.
inline constexpr std::size_t k_huge_page_min_bytes = std::size_t{4} << 20;

// Advises the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Only advice: it does nothing
// for a small buffer or where the kernel has no such pages, and never fails.
// Call it before the buffer is written.
void advise_huge_pages(const void* data, std::size_t bytes) noexcept;

// Buffers smaller than this fill quickly enough page by page.
inline constexpr std::size_t k_populate_min_bytes = std::size_t{1} << 20;

// Brings in the pages of [data, data + bytes) before the buffer is written,
// in runs side by side: the kernel then fills several pages at once, where
// the one thread that writes the buffer would stop at each page it touches
// first (here a few microseconds a page). The bytes are left as they are,
// so it may be called for memory already in use. Only a help: it does
// nothing for a small buffer or where the kernel cannot, and never fails.
void populate_pages(void* data, std::size_t bytes) noexcept;

// A copy of `text`; a long one has its pages brought in side by side first.
std::string populated_copy(std::string_view text);

}  // namespace brevanto
