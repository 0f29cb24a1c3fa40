// The program's use of the C allocator: its settings, made once at start,
// and giving back to the system the pages that large work has freed.
#pragma once
#include <cstddef>
#include <functional>

namespace brevanto {

// Which settings the program makes itself. A setting the environment gives
// (MALLOC_ARENA_MAX, MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_, or the
// same in GLIBC_TUNABLES) is the user's and wins.
struct AllocatorSettings {
  bool arena_max = true;
  bool mmap_threshold = true;
  bool trim_threshold = true;
};

// Enough for each thread the program keeps busy at once (the kept threads
// of side-by-side work, the blocking pool, the bridge) to have one of its own.
inline constexpr int k_malloc_arenas = 16;
// Blocks up to this size come from the arenas, whose freed pages later work
// reuses without faulting them in again; larger ones are mapped on their own.
inline constexpr std::size_t k_malloc_mmap_threshold = std::size_t{32} << 20;
// Free space at the top of an arena beyond this goes back at once.
inline constexpr std::size_t k_malloc_trim_threshold = std::size_t{2} << 20;

// `env` answers an environment variable's value, or null when it is unset.
AllocatorSettings allocator_settings_left_to_us(const std::function<const char*(const char*)>& env);

// Applies the settings the environment leaves to the program. Call it first
// thing in main, before any thread starts.
void configure_allocator();

// Gives the pages freed inside the arenas back to the system now. It walks
// every arena (a few milliseconds after large work), so call it once large
// work is done, not on a hot path.
void give_back_freed_memory();

}  // namespace brevanto
