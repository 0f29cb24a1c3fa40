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
  std::size_t holds = 0;            // under mutex
  bool due = false;                 // a pass fell due during a hold (under mutex)
  bool dropped = false;             // the owner is gone: no more passes (under mutex)
};

namespace {

// Sets the pass `delay` from now; `shared->mutex` is held.
void arm(const std::shared_ptr<MemoryReturn::Shared>& shared) {
  shared->timer.expires_after(shared->delay);
  shared->timer.async_wait([shared](const boost::system::error_code& ec) {
    if (ec) return;  // moved by a later ask, or dropped
    {
      std::lock_guard lock(shared->mutex);
      if (shared->holds > 0) {
        shared->due = true;
        return;
      }
    }
    (void)shared->tasks.spawn_blocking([shared] { shared->give_back(); });
  });
}

}  // namespace

MemoryReturn::MemoryReturn(TaskRuntime& tasks, std::chrono::milliseconds delay, std::function<void()> give_back)
    : shared_(std::make_shared<Shared>(tasks, delay, give_back ? std::move(give_back) : give_back_freed_memory)) {}

MemoryReturn::~MemoryReturn() {
  std::lock_guard lock(shared_->mutex);
  shared_->timer.cancel();
  shared_->dropped = true;
}

void MemoryReturn::ask() {
  std::lock_guard lock(shared_->mutex);
  // Each ask moves the pass to `delay` after it: large calls in a row keep
  // the pages they share until the row ends, instead of faulting them in
  // again for the next call.
  shared_->due = false;
  arm(shared_);
}

MemoryReturn::Hold MemoryReturn::hold() {
  hold_freed_pages();
  std::lock_guard lock(shared_->mutex);
  ++shared_->holds;
  return Hold(shared_);
}

MemoryReturn::Hold::~Hold() {
  if (!shared_) return;
  // A thread that went to rest meanwhile left its pages to this pass.
  const bool rest_left_pages = release_freed_pages();
  std::lock_guard lock(shared_->mutex);
  if (rest_left_pages) shared_->due = true;
  if (--shared_->holds == 0 && shared_->due && !shared_->dropped) {
    shared_->due = false;
    arm(shared_);
  }
}

}  // namespace brevanto
