#include "app/rule_apply_wiring.hpp"

#include <memory>
#include <string>

#include "app/app_handle.hpp"
#include "app/core_transitions.hpp"
#include "app/proxy_control.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"

namespace brevanto {
namespace {

class ProxyControlRuleApplyRuntime final : public rules::RuleApplyRuntime {
 public:
  ProxyControlRuleApplyRuntime(AppHandle& app, AppState& state) : app_(app), state_(state) {}

  // RuleApplyRuntime
  bool is_core_running() override {
    if (state_.core_transition.load()) return false;
    return app_.proxy_control().core_running(state_);
  }
  std::expected<void, AppError> restart_for_rule_apply() override {
    if (state_.core_transition.load()) return busy();
    // A core left down by a start nobody waited on, or by its own end, comes
    // back with the change; one the user stopped stays stopped (and no
    // transition is claimed for it, so the user's own start is never refused).
    if (!app_.proxy_control().core_running(state_)) {
      if (cached_proxy_status(state_).core_state != CoreState::Error) return {};
      return restart_after_error();
    }
    // A user-supplied configuration is not generated from the store, so the
    // change cannot reach it.
    if (parse_runtime_source(store_settings_snapshot(state_).runtime_source)) return {};
    return restart();
  }
  std::expected<void, AppError> restart_after_error() override {
    if (state_.core_transition.load()) return busy();
    // Only a core that ended by itself is brought back; one the user stopped
    // or started again since stays as that left it.
    auto recovered = recover_core_transition(state_, state_.resource_dir);
    if (!recovered) return std::unexpected(app_error_from_message(recovered.error()));
    return {};
  }

 private:
  static std::expected<void, AppError> busy() {
    return std::unexpected(AppError::core(std::string(rules::k_core_transition_refusal)));
  }
  std::expected<void, AppError> restart() {
    auto restarted = app_.proxy_control().restart_unseen(state_, state_.resource_dir);
    // The transition answers display text; its kind must not be doubled.
    if (!restarted) return std::unexpected(app_error_from_message(restarted.error()));
    return {};
  }

  AppHandle& app_;
  AppState& state_;
};

}  // namespace

void attach_rule_apply_queue(AppHandle& app, AppState& state) {
  rules::RuleApplyDeps deps;
  deps.runtime = std::make_shared<ProxyControlRuleApplyRuntime>(app, state);
  deps.sleeper = &rules::thread_sleeper();
  deps.emit = [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); };
  deps.spawn = [&app](std::function<void()> work) { app.tasks().spawn_blocking(std::move(work)); };
  deps.stopping = [&state] { return state.exiting.load(); };
  state.rule_apply_queue.attach(std::move(deps));
}

}  // namespace brevanto
