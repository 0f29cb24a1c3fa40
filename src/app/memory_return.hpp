// Giving back to the system the pages that large work freed, once the work
// is over. A command's answer is written to the page after the command has
// returned, and its body freed only then: giving back at once would keep the
// pages of the largest block of all. So the pages go back a short while
// after the last large call: a burst of them shares one pass at its end.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

namespace brevanto {

class TaskRuntime;

class MemoryReturn {
 public:
  // Long enough for the bridge to write an answer of tens of MB to the page.
  static constexpr std::chrono::milliseconds k_delay{100};

  // `give_back` runs on the runtime's blocking pool, `delay` after the last
  // ask. The runtime must outlive this object; asks
  // after its shutdown are dropped.
  explicit MemoryReturn(TaskRuntime& tasks, std::chrono::milliseconds delay = k_delay,
                        std::function<void()> give_back = {});
  ~MemoryReturn();
  MemoryReturn(const MemoryReturn&) = delete;
  MemoryReturn& operator=(const MemoryReturn&) = delete;

  void ask();

  struct Shared;

  // While a hold lives, a pass that falls due waits, and so does the part
  // of a thread's rest that reaches every arena (hold_freed_pages); the pass
  // runs `delay` after the last hold ends. A call that takes longer than the
  // delay, or that starts just as the threads of the call before it go to
  // rest, would otherwise have the pages it is about to reuse (those of the
  // call before it) taken from under it and fault them all in anew.
  class Hold {
   public:
    Hold(Hold&& other) noexcept : shared_(std::move(other.shared_)) {}
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class MemoryReturn;
    explicit Hold(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
  };
  Hold hold();

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace brevanto
