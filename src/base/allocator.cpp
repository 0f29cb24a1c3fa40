#include "base/allocator.hpp"

#include <malloc.h>

#include <bit>
#include <cstddef>
#include <mutex>
#include <new>
#include <utility>

// jemalloc's entries, null where the program runs on another allocator (the
// sanitizer builds, the test binaries).
extern "C" {
int mallctl(const char* name, void* old_value, std::size_t* old_size, void* new_value, std::size_t new_size)
    __attribute__((weak));
void* mallocx(std::size_t size, int flags) __attribute__((weak));
void sdallocx(void* ptr, std::size_t size, int flags) __attribute__((weak));
}

extern "C" {
// The settings jemalloc starts with, when it is the allocator. Its freed
// pages stay with the process for a while (its decay) and every arena's go
// back when asked. glibc can do only one of the two: it gives back a thread
// arena's free top at the free itself or never (malloc_trim reaches the first
// arena's top alone), so either every call of a row faulted its buffers (tens
// of MB) in anew, a fifth of a configuration build's time on a virtual
// machine, or the idle size grew after each latency test. The pass after
// large work gives the pages back at once. Pages jemalloc lets decay go
// straight back to the system (no lazy MADV_FREE state whose pages still
// count as the program's), and sixteen arenas are enough for the threads busy
// at once (the kept threads of side-by-side work, the blocking pool, the
// bridge). Each thread caches fewer freed blocks than jemalloc's default
// (32 of each small size, 8 of each larger one, against up to 200 and 20):
// the caches of threads gone idle held 1.5 MB of an idle program of 10,000
// nodes, and the large work measured no faster with more. Blocks of 8 MiB
// and more stay in the arenas too: jemalloc's own arena for them gives their
// pages back at every free, so a row of large calls (a Clash file parsed,
// its answer of 7 MB written) faulted their pages in anew at each call, a
// third of the call; the pass after large work gives them back instead.
const char* malloc_conf =
    "narenas:16,muzzy_decay_ms:0,tcache_nslots_small_max:32,tcache_nslots_large:8,oversize_threshold:0";
}

namespace brevanto {

namespace {

// The calling thread's cache of small blocks first, then every arena's
// unused pages ("arena.<MALLCTL_ARENAS_ALL>", 4096 in jemalloc 5): the blocks
// a thread cached may belong to another thread's arena.
void give_back_through_jemalloc() {
  (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
  (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
}

struct PageHolds {
  std::mutex mutex;
  std::size_t count = 0;  // under mutex
  bool left = false;      // a rest left the arenas' pages during the holds (under mutex)
};

PageHolds& page_holds() {
  static PageHolds holds;
  return holds;
}

// Blocks of one arena of their own, bypassing the threads' caches (a cached
// block would go back to whichever thread freed it).
class ArenaMemory final : public std::pmr::memory_resource {
 public:
  explicit ArenaMemory(unsigned arena) : arena_flags_(static_cast<int>((arena + 1) << 20) | k_no_thread_cache) {}

 private:
  static constexpr int k_no_thread_cache = 1 << 8;

  int flags(std::size_t alignment) const {
    return arena_flags_ | (alignment > alignof(std::max_align_t) ? std::countr_zero(alignment) : 0);
  }
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    void* p = mallocx(bytes == 0 ? 1 : bytes, flags(alignment));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t alignment) override {
    sdallocx(p, bytes == 0 ? 1 : bytes, flags(alignment));
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

  int arena_flags_;
};

std::pmr::memory_resource* make_kept_memory() {
  if (mallctl == nullptr || mallocx == nullptr || sdallocx == nullptr) return std::pmr::new_delete_resource();
  unsigned arena = 0;
  std::size_t size = sizeof arena;
  if (mallctl("arenas.create", &arena, &size, nullptr, 0) != 0) return std::pmr::new_delete_resource();
  static ArenaMemory memory(arena);
  return &memory;
}

}  // namespace

std::pmr::memory_resource* kept_memory() {
  static std::pmr::memory_resource* const memory = make_kept_memory();
  return memory;
}

void give_back_freed_memory() {
  if (mallctl == nullptr) {
    ::malloc_trim(0);
    return;
  }
  give_back_through_jemalloc();
}

void give_back_thread_memory() {
  {
    auto& holds = page_holds();
    std::lock_guard lock(holds.mutex);
    if (holds.count > 0) {
      holds.left = true;
      if (mallctl != nullptr) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
      return;
    }
  }
  if (mallctl != nullptr) give_back_through_jemalloc();
}

void hold_freed_pages() {
  auto& holds = page_holds();
  std::lock_guard lock(holds.mutex);
  ++holds.count;
}

bool release_freed_pages() {
  auto& holds = page_holds();
  std::lock_guard lock(holds.mutex);
  if (--holds.count > 0) return false;
  return std::exchange(holds.left, false);
}

}  // namespace brevanto
