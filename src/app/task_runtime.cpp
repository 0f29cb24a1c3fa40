/*
 * Runs handed-in callables on an Asio io_context, a growing pool, two single-thread lanes and
 * one-off threads. Async tasks go straight to the io_context; the other kinds are accepted or
 * refused under one mutex that also guards the queues, counters and stop flag. Pool and lane
 * workers take a task under that mutex and run it without it. Shutdown sets the flag, empties the
 * queues, stops the io_context and waits for the threads, then joins them or, past the deadline,
 * detaches them.
 */
#include "app/task_runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/task_runtime_asio.hpp"
#include "base/allocator.hpp"
#include "base/thread_set.hpp"
#include "log/app_log.hpp"

namespace brevanto {

namespace asio = boost::asio;

struct TaskRuntime::Impl {
  Options options;

  asio::io_context io;
  // Keeps io.run() from returning while no handler is pending; without it the async threads would
  // end as soon as they ran out of work.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> async_threads;

  // One thread that runs its queue's tasks one at a time, in the order
  // handed in; started on first use.
  struct Lane {
    std::condition_variable wake;  // the lane's worker waits here
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> thread;  // at most one
  };

  std::mutex mutex;
  std::condition_variable wake;      // blocking workers wait here for work
  std::condition_variable finished;  // shutdown waits here for threads to end
  std::deque<std::function<void()>> blocking_queue;
  std::vector<std::thread> blocking_threads;
  Lane serial;
  Lane edits;
  ThreadSet own_threads;  // network waits, each on a thread of its own
  unsigned idle_blocking = 0;
  unsigned live_threads = 0;  // threads of every kind not yet ended
  bool stopping = false;

  void thread_ended() {
    std::lock_guard lock(mutex);
    --live_threads;
    finished.notify_all();
  }

  void blocking_worker() {
    std::unique_lock lock(mutex);
    while (true) {
      ++idle_blocking;
      // The helper lets go of the mutex while an idle worker gives memory back. It checks the
      // condition again afterwards, so a task queued in that gap is found although its notify
      // reached no waiter.
      wait_resting_when_idle(wake, lock, [&] { return stopping || !blocking_queue.empty(); });
      --idle_blocking;
      // Comes before front() because shutdown clears the queue, so a stopping worker may wake to
      // an empty one.
      if (stopping) break;
      auto task = std::move(blocking_queue.front());
      blocking_queue.pop_front();
      // The task may itself call spawn_blocking or spawn_serial, which lock this non-recursive
      // mutex.
      lock.unlock();
      run_guarded(task);
      lock.lock();
    }
    --live_threads;
    finished.notify_all();
  }

  void lane_worker(Lane& lane) {
    std::unique_lock lock(mutex);
    while (true) {
      lane.wake.wait(lock, [&] { return stopping || !lane.queue.empty(); });
      if (stopping) break;
      auto task = std::move(lane.queue.front());
      lane.queue.pop_front();
      lock.unlock();
      run_guarded(task);
      lock.lock();
    }
    --live_threads;
    finished.notify_all();
  }

  bool spawn_on(Lane& lane, std::function<void()> task) {
    std::lock_guard lock(mutex);
    if (stopping) return false;
    lane.queue.push_back(std::move(task));
    // The vector is never emptied, so a lane gets one worker in its lifetime, and that single
    // worker is what keeps the tasks in order.
    if (lane.thread.empty()) {
      ++live_threads;
      lane.thread.emplace_back([this, &lane] { lane_worker(lane); });
    }
    lane.wake.notify_one();
    return true;
  }

  static void run_guarded(const std::function<void()>& task) {
    // A task that throws must not take the runtime's thread with it.
    try {
      task();
    } catch (const std::exception& e) {
      append_app_log(LogLevel::Error, "runtime", std::string("task failed: ") + e.what());
    } catch (...) {
      append_app_log(LogLevel::Error, "runtime", "task failed with an unknown exception");
    }
  }
};

TaskRuntime::TaskRuntime(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  const unsigned n = options.async_threads == 0 ? 1 : options.async_threads;
  impl_->live_threads = n;
  for (unsigned i = 0; i < n; ++i) {
    impl_->async_threads.emplace_back([impl = impl_.get()] {
      impl->io.run();
      impl->thread_ended();
    });
  }
}

TaskRuntime::~TaskRuntime() { shutdown(std::chrono::hours(24)); }

void TaskRuntime::spawn(std::function<void()> task) {
  asio::post(impl_->io, [task = std::move(task)] { Impl::run_guarded(task); });
}

bool TaskRuntime::spawn_blocking(std::function<void()> task) {
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return false;
  impl_->blocking_queue.push_back(std::move(task));
  // A notified worker counts as idle until it retakes the mutex, hence the comparison with the
  // queue's length. With one idle worker, a first task gives 1 < 1 and starts nothing; a second,
  // before that worker wakes, gives 1 < 2 and adds a thread. At the thread limit, tasks wait in
  // the queue.
  if (impl_->idle_blocking < impl_->blocking_queue.size() &&
      impl_->blocking_threads.size() < impl_->options.max_blocking_threads) {
    ++impl_->live_threads;
    impl_->blocking_threads.emplace_back([impl = impl_.get()] { impl->blocking_worker(); });
  }
  impl_->wake.notify_one();
  return true;
}

bool TaskRuntime::spawn_thread(std::function<void()> task) {
  // Held across the start, so that shutdown cannot begin waiting for the
  // threads before this one is among them.
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopping) return false;
  try {
    // Captures a copy, so that `task` is still whole for the fallback when the start throws.
    impl_->own_threads.start([task] { Impl::run_guarded(task); });
  } catch (const std::system_error&) {
    append_app_log(LogLevel::Warn, "runtime", "no thread for a network task; it runs as an async task");
    spawn(std::move(task));
  }
  return true;
}

bool TaskRuntime::spawn_serial(std::function<void()> task) { return impl_->spawn_on(impl_->serial, std::move(task)); }

bool TaskRuntime::spawn_edit(std::function<void()> task) { return impl_->spawn_on(impl_->edits, std::move(task)); }

bool TaskRuntime::shutdown(std::chrono::milliseconds timeout) {
  std::unique_lock lock(impl_->mutex);
  if (!impl_->stopping) {
    impl_->stopping = true;
    impl_->blocking_queue.clear();
    impl_->wake.notify_all();
    for (auto* lane : {&impl_->serial, &impl_->edits}) {
      lane->queue.clear();
      lane->wake.notify_all();
    }
    impl_->work.reset();
    impl_->io.stop();
  }
  // Both waits below share this deadline, so the second gets only the time the first left over.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const bool pools_ended = impl_->finished.wait_until(lock, deadline, [&] { return impl_->live_threads == 0; });
  lock.unlock();
  // own_threads is not counted in live_threads. join_until stands first so that it is called even
  // when the pools timed out.
  const bool all_ended = impl_->own_threads.join_until(deadline) && pools_ended;
  const auto end_thread = [all_ended](std::thread& t) {
    if (!t.joinable()) return;
    // Destroying a joinable std::thread terminates the program, so each handle is joined or
    // detached. One late thread gets them all detached, since joining could block past the
    // deadline.
    if (all_ended) {
      t.join();
    } else {
      t.detach();
    }
  };
  for (auto* group : {&impl_->async_threads, &impl_->blocking_threads, &impl_->serial.thread, &impl_->edits.thread}) {
    for (auto& t : *group) end_thread(t);
  }
  if (!all_ended) impl_->own_threads.detach_running();
  return all_ended;
}

asio::io_context& async_io_context(TaskRuntime& runtime) { return runtime.impl().io; }

}  // namespace brevanto
