// A saved rule that sends its matches to a keyword pool of nodes (target
// `smart`) gets its pool evaluated soon after the save, once the rule has
// reached the running core. The smart-switch engine does the evaluation; it
// installs itself as the state's `smart_rule_evaluator`, and until it does a
// saved smart rule simply waits for the engine's next regular round.
#pragma once
#include <chrono>

#include "domain/rule.hpp"

namespace brevanto {

class AppHandle;
class AppState;
namespace rules {
class Sleeper;
}

class SmartRuleEvaluator {
 public:
  virtual ~SmartRuleEvaluator() = default;
  // Evaluates the pool of `rule` (an enabled smart rule) against the running
  // core, which may switch the node the pool uses. Runs on a blocking thread;
  // its failures are its own to log or drop.
  virtual void evaluate_saved_rule(AppHandle& app, const Rule& rule) = 0;
};

// How often a saved smart rule looks again whether the rule-apply worker ended.
inline constexpr std::chrono::milliseconds k_smart_rule_apply_poll{200};

// Starts the delayed evaluation of a just-saved rule as a background task and
// returns at once; nothing comes back to the caller.
void reevaluate_smart_rules_later(AppHandle& app, Rule rule);

// The task itself: waits in k_smart_rule_apply_poll steps while a rule-apply
// worker runs (so the core already has the saved rule), then hands an enabled
// smart rule to the installed evaluator when the core runs. Gives up when the
// program quits while it waits.
void reevaluate_smart_rule(AppHandle& app, const Rule& rule, rules::Sleeper& sleeper);

}  // namespace brevanto
