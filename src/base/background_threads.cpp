#include "base/background_threads.hpp"

#include "base/thread_set.hpp"

namespace brevanto {
namespace {

// Never destroyed: threads may still mark their entries during exit.
ThreadSet& registry() {
  static auto* set = new ThreadSet;
  return *set;
}

}  // namespace

void start_background_thread(std::function<void()> work) {
  registry().start([work = std::move(work)] {
    try {
      work();
    } catch (...) {
      // The work reports through its own promise or inbox; nothing to do here.
    }
  });
}

int background_threads_running() { return registry().running(); }

bool join_background_threads(std::chrono::milliseconds limit) {
  return registry().join_until(std::chrono::steady_clock::now() + limit);
}

}  // namespace brevanto
