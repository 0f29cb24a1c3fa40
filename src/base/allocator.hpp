// The program's allocator, and giving back to the system the pages that
// large work has freed.
//
// The program users run allocates through jemalloc, linked into it with its
// settings (`malloc_conf` in allocator.cpp); MALLOC_CONF in the environment
// is the user's and wins, as jemalloc reads it last. Builds with a sanitizer
// keep the sanitizer's allocator, and the test binaries glibc's.
#pragma once
#include <chrono>
#include <condition_variable>
#include <memory_resource>
#include <mutex>

namespace brevanto {

// Gives the pages freed by earlier work back to the system now. It walks
// every arena (a few milliseconds after large work), so call it once large
// work is done, not on a hot path.
void give_back_freed_memory();

// Gives back the small blocks the calling thread keeps cached for its next
// allocations, and the pages that frees left unused. The threads that take
// work in turn call it once they have had none for `k_rest_after`: the pass
// after large work reaches only its own thread's cache. While pages are
// held (below) it leaves every arena's pages where they are.
void give_back_thread_memory();
inline constexpr std::chrono::milliseconds k_rest_after{250};

// While work runs that reuses the pages the work before it freed (a command:
// a Clash file parsed just after a list of links), a thread going to rest
// must not give those pages back from under it: the work would fault them
// all in anew, tens of MB, a fifth of its time. Holds nest and may be taken
// on any thread. Ending the last one answers whether a rest left its pages
// meanwhile, so that the holder gives them back once the work is done.
void hold_freed_pages();
bool release_freed_pages();

// Memory for data that outlives the work it is made in, where that work
// makes many short-lived blocks on the same threads (a latency batch's
// probes and the results it keeps): the kept blocks come from an arena of
// their own, so they hold on to none of the pages the short-lived blocks
// freed around them. The general heap where the program runs on another
// allocator. Safe from any thread.
std::pmr::memory_resource* kept_memory();

// Waits on `ready` until `has_work` holds, as condition_variable::wait does,
// giving the thread's memory back once the wait has lasted `k_rest_after`.
// `lock` holds the mutex on entry and on return; it is let go while the
// memory is given back.
template <class HasWork>
void wait_resting_when_idle(std::condition_variable& ready, std::unique_lock<std::mutex>& lock, HasWork has_work) {
  if (ready.wait_for(lock, k_rest_after, has_work)) return;
  lock.unlock();
  give_back_thread_memory();
  lock.lock();
  ready.wait(lock, has_work);
}

}  // namespace brevanto
