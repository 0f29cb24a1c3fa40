// The rule-apply queue: edits that change what the running core should do
// queue a re-application here and return at once. One worker at a time waits
// until the queue has been quiet for 500 ms, restarts the core once for the
// whole burst, deletes the remote rule-set cache files the burst made
// obsolete, and reports through `config-apply-status` and
// `rule-set-apply-status`.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "storage/named_lock.hpp"

namespace brevanto::rules {

// What the worker needs of the proxy runtime. Both restarts refuse with a
// Core error containing k_core_transition_busy while another core start,
// stop, restart or capture change runs; that refusal makes the worker retry.
class RuleApplyRuntime {
 public:
  virtual ~RuleApplyRuntime() = default;
  // False while a core transition runs.
  virtual bool is_core_running() = 0;
  // Regenerates the configuration and restarts a running core; succeeds
  // without restarting when a user-supplied configuration runs, or when no
  // core runs and none is owed (a core that died is brought back).
  virtual std::expected<void, AppError> restart_for_rule_apply() = 0;
  // Restarts a core that died; succeeds without restarting when none did.
  virtual std::expected<void, AppError> restart_after_error() = 0;
};

// The text of the runtime's refusal during a core transition, and the part
// the worker looks for.
inline constexpr std::string_view k_core_transition_refusal = "内核正在切换，请稍候";
inline constexpr std::string_view k_core_transition_busy = "内核正在切换";

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
Sleeper& thread_sleeper();

struct RuleApplyDeps {
  std::shared_ptr<RuleApplyRuntime> runtime;
  Sleeper* sleeper = nullptr;
  // Sends one event (payload as JSON text) to the page; failures are dropped.
  std::function<void(std::string_view event, std::string payload)> emit;
  // Starts the worker as a detached task on the blocking pool.
  std::function<void(std::function<void()>)> spawn;
  // True once the program is quitting: the worker then ends before its next
  // restart instead of outliving the state it belongs to. Optional.
  std::function<bool()> stopping;
};

inline constexpr std::chrono::milliseconds k_rule_apply_quiet_period{500};

// "restarting", "ready" or "error"; only "error" carries a text.
std::string config_apply_status_json(std::string_view status, const std::optional<std::string>& error);
std::string rule_set_apply_status_json(std::string_view id, bool enabled, std::string_view status,
                                       const std::optional<std::string>& error);

class RuleApplyQueue {
 public:
  RuleApplyQueue() = default;
  RuleApplyQueue(const RuleApplyQueue&) = delete;
  RuleApplyQueue& operator=(const RuleApplyQueue&) = delete;

  // Until the program attaches its runtime and event channel, queue
  // operations are dropped: there is no core to re-apply to yet.
  void attach(RuleApplyDeps deps);

  // Asks for the saved configuration to be re-applied. `stale_cache_files`
  // are deleted after the next successful apply; `after_core_failure` is the
  // watchdog's recovery request.
  void queue_rule_apply(std::vector<std::filesystem::path> stale_cache_files = {}, bool after_core_failure = false);
  // A rule set switched on or off; its outcome is reported for that set alone.
  // A newer toggle of the same set replaces an older one still queued.
  void queue_rule_set_toggle(std::string id, bool enabled);
  // A core start has begun to make its configuration from the store. Every
  // change queued so far is in it (an edit is saved before it is queued), so
  // the worker drops those instead of restarting the core the start brings
  // up; changes queued after this still run.
  void note_store_taken_up();
  // Reports a toggle's outcome at once (used when no restart is needed).
  void emit_rule_set_apply_status(std::string_view id, bool enabled, std::string_view status,
                                  std::optional<std::string> error);

  // Whether a worker is alive; the smart switch waits while one is.
  bool worker_running();

 private:
  struct Pending {
    std::vector<std::filesystem::path> stale_cache_files;
    std::map<std::string, bool> rule_set_toggles;
    bool config_changes = false;
    bool after_core_failure = false;
    std::uint64_t last_change = 0;  // change_seq of the newest queue operation in it
  };
  struct State {
    Pending pending;
    std::uint64_t change_seq = 0;
    std::uint64_t taken_up_seq = 0;  // change_seq when a start last read the store
    bool dirty = false;
    bool worker_running = false;
    bool attached = false;
  };

  void start_worker_if_idle(storage::NamedLock<State>::Guard& state);
  void run_worker();
  std::optional<Pending> wait_for_quiet_batch();  // none: the program is quitting
  std::map<std::string, bool> toggles_not_superseded(const std::map<std::string, bool>& toggles);
  bool taken_up_by_start(const Pending& batch);
  // The end of an apply the core has taken up: obsolete cache files go and
  // the toggles still current are reported ready.
  void settle_applied(const Pending& batch, bool core_active);
  // True, with the worker marked ended, when nothing was queued meanwhile.
  bool pass_ends();
  void emit(std::string_view event, std::string payload);

  storage::NamedLock<State> state_{"rule_apply_queue"};
  RuleApplyDeps deps_;  // set under the lock by attach(); the worker reads it after it was started
};

}  // namespace brevanto::rules
