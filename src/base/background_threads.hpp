// Blocking work on threads of their own, for callers that may stop waiting
// (a lookup past its time limit finishes unseen). The threads are kept rather
// than detached so that they can be joined before the process exits: a thread
// still ending while the exit handlers free the TLS and resolver libraries'
// per-thread state crashes the process.
#pragma once
#include <chrono>
#include <functional>

namespace brevanto {

void start_background_thread(std::function<void()> work);

// Threads started and not yet joined.
int background_threads_running();

// Joins every thread whose work has ended, waiting up to `limit` for the
// rest; true when none is left.
bool join_background_threads(std::chrono::milliseconds limit);

}  // namespace brevanto
