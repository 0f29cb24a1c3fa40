// A few threads kept for short work that hot paths hand over (the runs of a
// large save or build, a large file to free after a save), so that none of
// them waits for a thread to start: three starts cost about half a
// millisecond of a 9 ms save. The threads never end, so none of them is ever
// ending while the process exits (which crashes it when the exit handlers
// free the libraries' per-thread state meanwhile).
#pragma once
#include <cstddef>
#include <functional>
#include <vector>

namespace brevanto {

// Hands `work` to a kept thread, starting one more (up to a few fewer than
// the machine's threads) when none is idle. False when no thread exists and
// none can be started: the caller then does the work itself. `work` must not
// throw.
bool post_to_kept_threads(std::function<void()> work);

// The same for several pieces of work at once, with one wake-up for all: on
// a virtual machine each wake-up of a sleeping thread costs its poster tens
// of microseconds. Answers how many were handed over (the first ones): all,
// or none when no thread exists and none can be started.
std::size_t post_to_kept_threads(std::vector<std::function<void()>> works);

// Starts every kept thread the runs may ask for, in the background. The
// program does it once it is ready: its first large command would otherwise
// start them one after another as its runs ask (fourteen within the add of a
// pasted list, about 0.2 ms each on a virtual machine).
void start_kept_threads();

// The machine's threads, read once (each reading opens a file under /sys).
std::size_t machine_threads();

}  // namespace brevanto
