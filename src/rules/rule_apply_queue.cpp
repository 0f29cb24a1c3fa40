/*
 * Merges change requests into a pending batch and applies each batch with one core restart. Queue
 * calls update the batch under the state lock, raise the change number and spawn a worker if none
 * runs. The worker waits for quiet, takes the batch out and then settles it without a restart,
 * restarts the core, or puts the batch back when the runtime is busy. The lock is not held across
 * sleeps, restarts or events, so new changes can arrive meanwhile and form the next batch.
 */
#include "rules/rule_apply_queue.hpp"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "json/text_writer.hpp"
#include "log/app_log.hpp"

namespace brevanto::rules {
namespace {

constexpr std::string_view k_config_event = "config-apply-status";
constexpr std::string_view k_rule_set_event = "rule-set-apply-status";

class ThreadSleeper final : public Sleeper {
 public:
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

void write_error(json::TextWriter& w, const std::optional<std::string>& error) {
  w.key("error");
  if (error)
    w.string(*error);
  else
    w.null();
}

}  // namespace

Sleeper& thread_sleeper() {
  static ThreadSleeper sleeper;
  return sleeper;
}

std::string config_apply_status_json(std::string_view status, const std::optional<std::string>& error) {
  json::TextWriter w;
  w.begin_object();
  w.key("status");
  w.string(status);
  write_error(w, error);
  w.end_object();
  return w.take();
}

std::string rule_set_apply_status_json(std::string_view id, bool enabled, std::string_view status,
                                       const std::optional<std::string>& error) {
  json::TextWriter w;
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("enabled");
  w.boolean(enabled);
  w.key("status");
  w.string(status);
  write_error(w, error);
  w.end_object();
  return w.take();
}

void RuleApplyQueue::attach(RuleApplyDeps deps) {
  auto state = state_.lock();
  deps_ = std::move(deps);
  // These three are needed for any work; emit and stopping may be empty and are tested where they
  // are used.
  state->attached = deps_.runtime && deps_.sleeper && deps_.spawn;
}

void RuleApplyQueue::queue_rule_apply(std::vector<std::filesystem::path> stale_cache_files, bool after_core_failure) {
  auto state = state_.lock();
  if (!state->attached) return;
  auto& pending = state->pending;
  pending.stale_cache_files.insert(pending.stale_cache_files.end(), std::make_move_iterator(stale_cache_files.begin()),
                                   std::make_move_iterator(stale_cache_files.end()));
  // Once set, the flag holds for the whole batch: a single recovery request makes the merged
  // restart go through restart_after_error().
  pending.after_core_failure = pending.after_core_failure || after_core_failure;
  pending.config_changes = true;
  state->dirty = true;
  pending.last_change = ++state->change_seq;
  start_worker_if_idle(state);
}

void RuleApplyQueue::queue_rule_set_toggle(std::string id, bool enabled) {
  auto state = state_.lock();
  if (!state->attached) return;
  state->pending.rule_set_toggles.insert_or_assign(std::move(id), enabled);
  state->dirty = true;
  state->pending.last_change = ++state->change_seq;
  start_worker_if_idle(state);
}

void RuleApplyQueue::note_store_taken_up() {
  auto state = state_.lock();
  state->taken_up_seq = state->change_seq;
}

// The caller passes its own guard, so the change and the test of worker_running happen in one
// locked step and two workers never start.
void RuleApplyQueue::start_worker_if_idle(storage::NamedLock<State>::Guard& state) {
  if (state->worker_running) return;
  state->worker_running = true;
  // Spawning only hands the task to the pool; the worker takes the lock
  // itself, so starting it while holding the lock cannot deadlock.
  deps_.spawn([this] { run_worker(); });
}

void RuleApplyQueue::emit_rule_set_apply_status(std::string_view id, bool enabled, std::string_view status,
                                                std::optional<std::string> error) {
  emit(k_rule_set_event, rule_set_apply_status_json(id, enabled, status, error));
}

bool RuleApplyQueue::worker_running() { return state_.lock()->worker_running; }

void RuleApplyQueue::emit(std::string_view event, std::string payload) {
  if (deps_.emit) deps_.emit(event, std::move(payload));
}

std::optional<RuleApplyQueue::Pending> RuleApplyQueue::wait_for_quiet_batch() {
  for (;;) {
    // Read before the sleep and compared after it. With changes at 0 and 300 ms, the check at 500
    // ms sees a new number and waits again, so the batch is taken at about 1,000 ms.
    const auto seen = state_.lock()->change_seq;
    deps_.sleeper->sleep_for(k_rule_apply_quiet_period);
    auto state = state_.lock();
    if (deps_.stopping && deps_.stopping()) {
      // The pending changes stay where they are; clearing the flag lets worker_running() answer
      // false.
      state->worker_running = false;
      return std::nullopt;
    }
    if (state->change_seq == seen && state->dirty) {
      state->dirty = false;
      return std::exchange(state->pending, Pending{});
    }
  }
}

// If a start took up number 4, a batch whose newest change is 4 needs no restart. Should change 5
// have joined it, the whole batch restarts the core.
bool RuleApplyQueue::taken_up_by_start(const Pending& batch) {
  return batch.last_change <= state_.lock()->taken_up_seq;
}

void RuleApplyQueue::settle_applied(const Pending& batch, bool core_active) {
  for (const auto& file : batch.stale_cache_files) {
    std::error_code ec;
    // A file that is already gone is no failure. Another error is logged and the file is not tried
    // again by this queue.
    if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      append_app_log(LogLevel::Warn, "remote_rules", "failed to remove old cache " + file.string() + ": " + ec.message());
    }
  }
  for (const auto& [id, enabled] : toggles_not_superseded(batch.rule_set_toggles))
    emit_rule_set_apply_status(id, enabled, "ready", std::nullopt);
  if (core_active) emit(k_config_event, config_apply_status_json("ready", std::nullopt));
}

// A toggle queued while the batch was being applied will report its own outcome later. With "a" on
// in the batch and "a" off pending, "a" is left out here, so the page is not told an outdated
// state.
std::map<std::string, bool> RuleApplyQueue::toggles_not_superseded(const std::map<std::string, bool>& toggles) {
  auto state = state_.lock();
  std::map<std::string, bool> kept;
  for (const auto& [id, enabled] : toggles)
    if (!state->pending.rule_set_toggles.contains(id)) kept.emplace(id, enabled);
  return kept;
}

void RuleApplyQueue::run_worker() {
  for (;;) {
    auto taken = wait_for_quiet_batch();
    if (!taken) return;
    Pending& batch = *taken;
    // A start that read the store after these changes were saved runs them
    // already: restarting its fresh core would only drop its connections.
    if (taken_up_by_start(batch)) {
      append_app_log(LogLevel::Info, "rule_apply", "queued changes already taken up by a core start");
      // This pass announced no config "restarting", so no config "ready" is owed.
      settle_applied(batch, false);
      if (pass_ends()) return;
      continue;
    }
    // Decided once, before the restart changes the answer, so each config "restarting" gets its
    // closing event. A recovery counts as active because a core that died would not report itself
    // running.
    const bool core_active = batch.after_core_failure || deps_.runtime->is_core_running();

    for (const auto& [id, enabled] : batch.rule_set_toggles)
      emit_rule_set_apply_status(id, enabled, "restarting", std::nullopt);
    if (core_active) emit(k_config_event, config_apply_status_json("restarting", std::nullopt));

    auto restarted = batch.after_core_failure ? deps_.runtime->restart_after_error()
                                              : deps_.runtime->restart_for_rule_apply();
    if (!restarted) {
      const std::string message = restarted.error().message();
      if (message.find(k_core_transition_busy) != std::string::npos) {
        // Closes the "restarting" sent above; the retry announces itself anew. The toggles get no
        // closing event until a later pass settles them.
        if (core_active) emit(k_config_event, config_apply_status_json("ready", std::nullopt));
        {
          auto state = state_.lock();
          auto& pending = state->pending;
          // A toggle queued meanwhile is newer than the batch's and wins.
          for (auto& [id, enabled] : batch.rule_set_toggles) pending.rule_set_toggles.try_emplace(id, enabled);
          pending.stale_cache_files.insert(pending.stale_cache_files.end(), batch.stale_cache_files.begin(),
                                           batch.stale_cache_files.end());
          pending.config_changes = pending.config_changes || batch.config_changes;
          pending.after_core_failure = pending.after_core_failure || batch.after_core_failure;
          // Keeps the batch's own number rather than the one raised below. If its newest change is
          // 4 and the start that caused the refusal took up 4, the next pass settles it without
          // another restart.
          pending.last_change = std::max(pending.last_change, batch.last_change);
          state->dirty = true;
          ++state->change_seq;
        }
        // Together with the quiet wait of the next pass, this puts two periods, 1,000 ms, between
        // attempts.
        deps_.sleeper->sleep_for(k_rule_apply_quiet_period);
        continue;
      }
      append_app_log(LogLevel::Error, "rule_apply", "queued rule changes failed to restart core: " + message);
      // Nothing is put back after a failure of this kind; the next attempt comes with the next
      // queued change.
      for (const auto& [id, enabled] : toggles_not_superseded(batch.rule_set_toggles))
        emit_rule_set_apply_status(id, enabled, "error", "已保存，但重启内核失败: " + message);
      if (core_active) emit(k_config_event, config_apply_status_json("error", "配置已保存，但应用到内核失败: " + message));
      // The cache files stay on disk: the core may still use them.
    } else {
      if (!batch.stale_cache_files.empty())
        append_app_log(LogLevel::Info, "rule_apply", "remote rule updates applied");
      else if (batch.config_changes)
        append_app_log(LogLevel::Info, "rule_apply", "queued config changes applied");
      settle_applied(batch, core_active);
    }
    if (pass_ends()) return;
  }
}

// Testing dirty and clearing worker_running share one lock. A change queued before it keeps this
// worker going, and one queued after it starts a new worker; in two steps, a change in between
// could be left with no worker.
bool RuleApplyQueue::pass_ends() {
  auto state = state_.lock();
  if (state->dirty) return false;
  state->worker_running = false;
  return true;
}

}  // namespace brevanto::rules
