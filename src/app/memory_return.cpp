#include "app/memory_return.hpp"

#include <boost/asio/steady_timer.hpp>
#include <mutex>

#include "app/task_runtime.hpp"
#include "app/task_runtime_asio.hpp"
#include "base/allocator.hpp"

namespace brevanto {

// Held by the timer's handler too, so a pass already set keeps what it needs.
struct MemoryReturn::Shared {
  Shared(TaskRuntime& t, std::chrono::milliseconds d, std::function<void()> g)
      : tasks(t), delay(d), give_back(std::move(g)), timer(async_io_context(t)) {}
  TaskRuntime& tasks;
  const std::chrono::milliseconds delay;
  const std::function<void()> give_back;
  std::mutex mutex;
  boost::asio::steady_timer timer;  // under mutex
};

MemoryReturn::MemoryReturn(TaskRuntime& tasks, std::chrono::milliseconds delay, std::function<void()> give_back)
    : shared_(std::make_shared<Shared>(tasks, delay, give_back ? std::move(give_back) : give_back_freed_memory)) {}

MemoryReturn::~MemoryReturn() {
  std::lock_guard lock(shared_->mutex);
  shared_->timer.cancel();
}

void MemoryReturn::ask() {
  std::lock_guard lock(shared_->mutex);
  // Each ask moves the pass to `delay` after it: large calls in a row keep
  // the pages they share until the row ends, instead of faulting them in
  // again for the next call.
  shared_->timer.expires_after(shared_->delay);
  shared_->timer.async_wait([shared = shared_](const boost::system::error_code& ec) {
    if (ec) return;  // moved by a later ask, or dropped
    (void)shared->tasks.spawn_blocking([shared] { shared->give_back(); });
  });
}

}  // namespace brevanto
