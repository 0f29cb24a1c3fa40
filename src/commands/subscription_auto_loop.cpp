/*
 * Refreshes due subscriptions from a background thread. Each round collects the due ones under a
 * store read, drops those still backing off, and lets a few workers refresh the rest, feeding
 * successes and failures back into the backoff table. That table lives as long as the loop, so
 * delays carry over between rounds. Stopping wakes the sleep, and the thread ends after any round
 * in progress.
 */
#include "commands/subscription_auto_loop.hpp"

#include <fmt/format.h>

#include <atomic>
#include <thread>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "base/allocator.hpp"
#include "log/app_log.hpp"

namespace brevanto::commands {
namespace {

constexpr std::string_view k_target = "subscription_auto";

// A clock set before 1970 counts as 0.
std::int64_t unix_now(const Clock& clock) { return std::max<std::int64_t>(clock.now_secs(), 0); }

}  // namespace

void run_auto_update_pass(AppState& state, imports::AutoUpdateBackoffTable& backoff, const AutoRefresh& refresh,
                          const Clock& clock, unsigned parallel) {
  const auto now = unix_now(clock);
  std::unordered_set<std::string> auto_ids;
  std::vector<imports::DueSubscription> due;
  {
    auto data = state.store.read();
    for (const auto& s : data->subscriptions)
      if (s.auto_update) auto_ids.insert(s.id);
    due = imports::due_auto_update_subscriptions(data->subscriptions, now);
  }
  backoff.prune_and_filter(auto_ids, due, now);
  if (due.empty()) return;

  // Each worker claims the next index atomically, so no entry is refreshed twice in a pass.
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i = next++; i < due.size(); i = next++) {
      const auto& entry = due[i];
      ImportAnswer result;
      // An exception leaving a std::thread would end the process. The `continue` skips the backoff
      // table, so a throw records neither success nor failure.
      try {
        result = refresh(entry.id);
      } catch (const std::exception& e) {
        append_app_log(LogLevel::Warn, k_target, fmt::format("update task failed: {}", e.what()));
        continue;
      }
      if (result) {
        backoff.record_success(entry.id);
        append_app_log(LogLevel::Info, k_target, fmt::format("updated {} ({} nodes)", entry.id, result->node_count));
      } else {
        // The clock is read again because the refresh may have taken long; a delay of 300 seconds
        // is logged as 5 minutes.
        const auto delay = backoff.record_failure(entry, unix_now(clock));
        append_app_log(LogLevel::Warn, k_target,
                       fmt::format("update {} failed: {}; retry in {} minutes", entry.id, result.error(), delay / 60));
      }
    }
  };
  // At least one worker and no more than there are entries: parallel 0 gives 1, and 8 with three
  // due gives 3. The calling thread is one of them.
  const auto count = std::min<std::size_t>(std::max(parallel, 1u), due.size());
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (std::size_t i = 1; i < count; ++i) workers.emplace_back(worker);
  worker();
  for (auto& t : workers) t.join();
  // Fetched and parsed subscriptions leave freed pages the allocator keeps
  // unless asked to give them back.
  give_back_freed_memory();
}

void subscription_auto_loop(AutoUpdateLoop loop) {
  imports::AutoUpdateBackoffTable backoff;
  if (!loop.sleep(std::chrono::seconds(15))) return;
  while (true) {
    if (AppState* state = loop.state()) {
      const AutoRefresh refresh =
          loop.refresh ? loop.refresh
                       : AutoRefresh([state](const std::string& id) {
                           return refresh_subscription_task(*state, id, std::nullopt);
                         });
      run_auto_update_pass(*state, backoff, refresh, *loop.clock);
    }
    if (!loop.sleep(std::chrono::seconds(60))) return;
  }
}

AutoUpdateThread::AutoUpdateThread(AppHandle& app) {
  thread_ = std::thread([this, &app] {
    subscription_auto_loop({.sleep =
                                [this](std::chrono::seconds wait) {
                                  std::unique_lock lock(mutex_);
                                  // The wait yields true once stopping, so the negation tells the
                                  // loop whether to go on.
                                  return !wake_.wait_for(lock, wait, [this] { return stopping_; });
                                },
                            .state = [&app] { return app.state(); }});
  });
}

AutoUpdateThread::~AutoUpdateThread() { stop(); }

void AutoUpdateThread::stop() {
  {
    // Set under the lock, so a sleeper cannot miss it between its test and its wait.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace brevanto::commands
