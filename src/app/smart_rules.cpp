/*
 * Polls and evaluates on a blocking thread, since the wait sleeps; whether the core runs is asked
 * only after the wait, so the answer is fresh.
 */
#include "app/smart_rules.hpp"

#include <utility>

#include "app/app_handle.hpp"
#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "rules/rule_apply_queue.hpp"

namespace brevanto {

void reevaluate_smart_rules_later(AppHandle& app, Rule rule) {
  // The task owns its rule, as the caller's may be gone by then; `app` is referenced and must
  // outlive the task.
  app.tasks().spawn_blocking(
      [&app, rule = std::move(rule)] { reevaluate_smart_rule(app, rule, rules::thread_sleeper()); });
}

void reevaluate_smart_rule(AppHandle& app, const Rule& rule, rules::Sleeper& sleeper) {
  AppState* state = app.state();
  if (!state) return;
  while (state->rule_apply_queue.worker_running()) {
    if (state->exiting.load()) return;
    sleeper.sleep_for(k_smart_rule_apply_poll);
  }
  if (!rule.enabled || rule.target != RuleTarget::Smart) return;
  // Quitting is tested again because it may have begun after the loop's last look.
  if (!state->smart_rule_evaluator || state->exiting.load()) return;
  if (!app.proxy_control().core_running(*state)) return;
  state->smart_rule_evaluator->evaluate_saved_rule(app, rule);
}

}  // namespace brevanto
