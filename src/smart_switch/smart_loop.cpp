/*
 * Drives three jobs in turn from one loop thread, each on a worker thread of its own, so that a
 * job that hangs costs a round a bounded wait and does not block the engine for good. run()
 * alternates tick() with a pause that a stop can cut short; tick() chooses the length of that
 * pause from the state of the core. mutex_ guards the stop flag, the job slots and the abandoned
 * list, and cv_ wakes both the pause and the wait for a job. A worker that overruns is kept with
 * its slot until reap_abandoned() or stop() joins it.
 */
#include "smart_switch/smart_loop.hpp"

#include <exception>
#include <memory>

#include "latency/latency_batch.hpp"

namespace brevanto::smart_switch {
namespace {

constexpr auto k_idle_notice_gap = std::chrono::seconds(60);

class SteadyWaiter final : public EngineWaiter {
 public:
  SmartInstant now() const override { return std::chrono::steady_clock::now(); }
  bool wait(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::chrono::milliseconds d,
            const std::function<bool()>& ready) override {
    // The predicate is checked before the first sleep and after each wake-up, so a notify sent
    // before the wait began is not lost and a spurious wake-up does not end it.
    return cv.wait_for(lock, d, ready);
  }
};

}  // namespace

// What a job thread leaves for the loop.
struct SmartSwitchLoop::JobSlot {
  bool done = false;
  SmartJobResult result;
  std::optional<std::string> failure;  // the job threw
};

EngineWaiter& steady_engine_waiter() {
  static SteadyWaiter waiter;
  return waiter;
}

SmartSwitchLoop::SmartSwitchLoop(EngineLook look, EngineJobs jobs, EngineWaiter& waiter, SmartLogFn log)
    : look_(std::move(look)), jobs_(std::move(jobs)), waiter_(waiter), log_(std::move(log)) {}

SmartSwitchLoop::~SmartSwitchLoop() { stop(); }

void SmartSwitchLoop::start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void SmartSwitchLoop::stop() {
  {
    std::lock_guard lock(mutex_);
    // Set under the mutex that the waits use, so a waiter cannot miss the notify between testing
    // the flag and falling asleep.
    stop_requested_ = true;
    for (auto& job : abandoned_) job.thread.request_stop();
  }
  cv_.notify_all();
  // Joined without mutex_, which the loop thread needs in order to finish. Once it has ended, no
  // further round adds to abandoned_.
  if (thread_.joinable()) thread_.join();
  std::vector<Abandoned> jobs;
  {
    std::lock_guard lock(mutex_);
    // Taken out of the member first, because a worker locks mutex_ to publish its result and
    // joining it under that lock would deadlock.
    jobs.swap(abandoned_);
  }
  for (auto& job : jobs) {
    job.thread.request_stop();
    job.thread.join();
  }
}

void SmartSwitchLoop::reap_abandoned() {
  std::vector<Abandoned> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = abandoned_.begin(); it != abandoned_.end();) {
      if (it->slot->done) {
        ended.push_back(std::move(*it));
        it = abandoned_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& job : ended) job.thread.join();
}

bool SmartSwitchLoop::stopping() {
  std::lock_guard lock(mutex_);
  return stop_requested_;
}

void SmartSwitchLoop::run(std::stop_token) {
  const auto pause = [this](std::chrono::milliseconds d) {
    std::unique_lock lock(mutex_);
    // The waiter answers true when a stop was requested, so the result is turned round: true means
    // the whole pause has passed.
    return !waiter_.wait(lock, cv_, d, [this] { return stop_requested_; });
  };
  if (!pause(k_engine_first_wait)) return;
  was_running_ = false;
  idle_reason_.reset();
  idle_logged_at_.reset();
  while (!stopping()) {
    const auto wait = tick();
    if (!pause(wait)) return;
  }
}

std::chrono::milliseconds SmartSwitchLoop::tick() {
  if (look_.transitioning()) {
    note_engine_idle("core transitioning");
    return k_engine_idle_wait;
  }
  if (!look_.core_running()) {
    was_running_ = false;
    note_engine_idle("core not running");
    return k_engine_idle_wait;
  }
  if (!was_running_) {
    // Set before the job runs, so a bootstrap that fails or overruns is not repeated until a tick
    // has seen the core stopped. A transition alone leaves the flag as it was.
    was_running_ = true;
    run_engine_job("bootstrap", jobs_.bootstrap);
  }
  idle_reason_.reset();
  idle_logged_at_.reset();
  if (stopping()) return k_engine_tick_wait;
  run_engine_job("tick", jobs_.tick);
  if (stopping()) return k_engine_tick_wait;
  run_engine_job("smart rules", jobs_.smart_rules);
  return k_engine_tick_wait;
}

void SmartSwitchLoop::note_engine_idle(std::string_view reason) {
  const auto now = waiter_.now();
  // The same reason 40 s after its last line stays silent and at 60 s is logged again; a different
  // reason is logged at once.
  if (idle_reason_ == reason && idle_logged_at_ && now - *idle_logged_at_ < k_idle_notice_gap) return;
  log_(LogLevel::Info, "engine idle: " + std::string(reason));
  idle_reason_ = std::string(reason);
  idle_logged_at_ = now;
}

void SmartSwitchLoop::run_engine_job(std::string_view label, const EngineJob& job) {
  reap_abandoned();
  auto slot = std::make_shared<JobSlot>();
  const auto started = waiter_.now();
  // The worker copies the job and shares the slot, since it may outlive this call. It also uses
  // mutex_ and cv_, so the loop object must stay until it is joined.
  std::jthread worker([this, slot, job](std::stop_token stop) {
    SmartJobResult result;
    std::optional<std::string> failure;
    try {
      result = job(stop);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "job failed";
    }
    {
      std::lock_guard lock(mutex_);
      slot->result = std::move(result);
      slot->failure = std::move(failure);
      slot->done = true;
    }
    cv_.notify_all();
  });

  std::unique_lock lock(mutex_);
  waiter_.wait(lock, cv_, k_engine_job_limit, [&] { return slot->done || stop_requested_; });
  const auto elapsed = waiter_.now() - started;
  // The slot is tested and not the answer of the wait, which is also true when a stop ended it.
  if (!slot->done) {
    // A job stops at its next check of the token: until then it may still
    // run beside the next one. The loop's stop joins it.
    worker.request_stop();
    abandoned_.push_back({slot, std::move(worker)});
    if (stop_requested_) return;
    lock.unlock();
    log_(LogLevel::Warn, std::string(label) + " round exceeded hard limit (" + elapsed_text(elapsed) +
                             " elapsed) — aborted, engine keeps running");
    return;
  }
  auto result = std::move(slot->result);
  auto failure = std::move(slot->failure);
  lock.unlock();
  worker.join();
  // Looked at first, because after a throw the result still holds its default value, which reads
  // as success.
  if (failure) {
    log_(LogLevel::Error, std::string(label) + " round failed to join: " + *failure);
  } else if (!result) {
    log_(LogLevel::Warn, std::string(label) + ": " + result.error());
  } else {
    log_(LogLevel::Debug, std::string(label) + " round done in " + elapsed_text(elapsed));
  }
}

}  // namespace brevanto::smart_switch
