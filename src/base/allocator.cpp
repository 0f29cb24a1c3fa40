#include "base/allocator.hpp"

#include <malloc.h>

#include <cstdlib>
#include <string_view>

namespace brevanto {

namespace {

// GLIBC_TUNABLES is a list of name=value pairs joined by colons.
bool tunable_given(const char* tunables, std::string_view name) {
  if (tunables == nullptr) return false;
  std::string_view rest(tunables);
  while (!rest.empty()) {
    const auto end = rest.find(':');
    const std::string_view pair = rest.substr(0, end);
    if (pair.size() > name.size() && pair.starts_with(name) && pair[name.size()] == '=') return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

}  // namespace

AllocatorSettings allocator_settings_left_to_us(const std::function<const char*(const char*)>& env) {
  const char* tunables = env("GLIBC_TUNABLES");
  AllocatorSettings s;
  s.arena_max = env("MALLOC_ARENA_MAX") == nullptr && !tunable_given(tunables, "glibc.malloc.arena_max");
  s.mmap_threshold =
      env("MALLOC_MMAP_THRESHOLD_") == nullptr && !tunable_given(tunables, "glibc.malloc.mmap_threshold");
  s.trim_threshold =
      env("MALLOC_TRIM_THRESHOLD_") == nullptr && !tunable_given(tunables, "glibc.malloc.trim_threshold");
  return s;
}

void configure_allocator() {
  const auto s = allocator_settings_left_to_us([](const char* name) { return std::getenv(name); });
  // glibc gives a thread that allocates while others do an arena of its
  // own, up to eight per core, and each arena keeps the pages freed in it:
  // the program's many short threads (a command of its own each for network
  // work, the probes of a latency test) would spread large work over dozens
  // of arenas. Fewer arenas than busy threads make them wait on each other's
  // locks: one alone doubles the parallel parse's CPU time, and four made
  // the runs of a configuration build, side by side on the kept threads,
  // take half as long again as the same build in a process of its own.
  if (s.arena_max) ::mallopt(M_ARENA_MAX, k_malloc_arenas);
  // Left to itself, glibc raises its mmap threshold to the largest block
  // freed so far (up to 32 MiB) and lets the free top of an arena grow to
  // twice that before it gives any back. malloc_trim gives back the free
  // blocks inside every arena but the free top of none but the first, so
  // each arena of another thread kept tens of MB after every latency test,
  // and the idle size grew with each. Fixed thresholds keep the large blocks
  // in the arenas (as the raised threshold did) and give a free top back
  // once it passes 2 MiB.
  if (s.mmap_threshold) ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(k_malloc_mmap_threshold));
  if (s.trim_threshold) ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(k_malloc_trim_threshold));
}

void give_back_freed_memory() { ::malloc_trim(0); }

}  // namespace brevanto
