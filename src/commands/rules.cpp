/*
 * Turns JSON arguments into typed inputs, runs the matching operation in `rules` and shapes its
 * result as JSON text. The commands share one path: an ArgReader collects the fields, its error is
 * tested once, a context is built from the state, and answer or answer_null turns the outcome into
 * a CommandResult. Arguments are fully checked before an operation starts, so a bad one changes
 * nothing. The editing commands also take an optional batch, which they pass on to the store
 * handle.
 */
#include "commands/rules.hpp"

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/smart_rules.hpp"
#include "app/state.hpp"
#include "base/clock.hpp"
#include "commands/args.hpp"
#include "domain/rule_codecs.hpp"
#include "domain/rule_json.hpp"
#include "rules/builtin_rule_set_files.hpp"
#include "rules/rule_tasks.hpp"

namespace brevanto::commands {
namespace {

using Strings = std::vector<std::string>;

// The batch goes to the store handle and nowhere else; the three reading commands leave it null.
// The callback refers to `state`, so a context must not outlive it. Each command builds its own
// and drops it on return.
rules::RulesContext context(AppState& state, storage::EditBatch* batch = nullptr) {
  // A reset built-in set gets its shipped file back at once, so it works
  // before any download.
  return {shared_store(state, batch), state.data_dir, state.rule_apply_queue,
          [&state](const storage::BuiltinRuleSetDef& def) {
            return rules::prepare_builtin_rule_set(state.data_dir, rules::rule_set_resource_dirs(state.resource_dir),
                                                   def, system_clock().now_secs());
          }};
}

// T is deduced from both parameters, so the shaper must take exactly the type the operation
// yields. The small `_text` functions below provide such signatures, and a mismatched pair fails
// to compile.
template <class T>
CommandResult answer(std::expected<T, AppError> result, std::string (*shape)(const T&)) {
  if (!result) return std::unexpected(result.error().message());
  return shape(*result);
}

// A void result has nothing to shape, so success is the JSON text null, which keeps the answer
// parseable like the others.
CommandResult answer_null(const std::expected<void, AppError>& result) {
  if (!result) return std::unexpected(result.error().message());
  return std::string("null");
}

std::string rule_text(const Rule& rule) { return rule_to_json(rule); }
std::string rule_set_text(const RuleSet& set) { return rule_set_to_json(set); }
std::string rules_text(const std::vector<Rule>& rules) { return rule_list_to_json(rules); }
std::string summaries_text(const std::vector<RuleSetSummary>& rows) { return rule_set_summaries_to_json(rows); }

// Reads each field in turn and stops at the first failure, keeping its text.
class ArgReader {
 public:
  // Keeps a reference and a view, not copies, so the arguments and the command name must outlive
  // the reader.
  ArgReader(const json::Value& args, std::string_view command) : args_(args), command_(command) {}

  // After a failure neither this field nor the later ones are written; they keep their initial
  // values. Callers must therefore test error() before using any of them.
  template <class T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    auto value = required_arg<T>(args_, command_, key);
    if (!value) error_ = std::move(value.error());
    else out = std::move(*value);
  }
  // A successful read assigns `out` even when the result is empty, so a default set beforehand
  // would be lost. Apply defaults afterwards, as create_rule_set does with value_or.
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    auto value = optional_arg<T>(args_, command_, key);
    if (!value) error_ = std::move(value.error());
    else out = std::move(*value);
  }
  // Goes through optional(), so the stop at the first error holds here too. A missing list leaves
  // `out` as it was instead of failing.
  template <class T>
  void list(std::string_view key, std::vector<T>& out) {
    std::optional<std::vector<T>> value;
    optional(key, value);
    if (value) out = std::move(*value);
  }
  const std::optional<std::string>& error() const { return error_; }

 private:
  const json::Value& args_;
  std::string_view command_;
  std::optional<std::string> error_;
};

// The single `input` of save_rule: snake_case keys, or the values in field order.
std::expected<rules::SaveRuleInput, std::string> read_save_rule_input(const json::Value& args) {
  const json::Value* input = find_arg(args, "input");
  if (!input) return std::unexpected(std::string("command save_rule missing required key input"));
  static constexpr std::string_view k_fields[] = {"set_id", "id",      "rule_type",     "payload",
                                                  "target", "ord",     "enabled",       "node_id",
                                                  "smart_include", "smart_exclude", "chain_id"};
  // Both accepted forms end up in this one object, so the field reads below exist only once and
  // treat them alike.
  json::Value object = json::Value::object();
  if (input->is_array()) {
    // The first eight values, up to node_id, must be there; the last three may be left off the
    // end. Nine values therefore reach as far as smart_include, while seven or twelve are refused.
    // The upper bound also keeps the index into k_fields in range.
    if (input->size() < 8 || input->size() > std::size(k_fields))
      return std::unexpected("invalid args `input` for command `save_rule`: invalid length " +
                             std::to_string(input->size()) + ", expected struct SaveRuleInput with 11 elements");
    // The position picks the name: the value at index 3 is stored under `payload`. The order of
    // k_fields is thus part of the argument format, and a new field belongs at the end.
    for (std::size_t i = 0; i < input->size(); ++i) object[std::string(k_fields[i])] = (*input)[i];
  } else if (input->is_object()) {
    object = *input;
  } else {
    return std::unexpected(std::string("invalid args `input` for command `save_rule`: expected struct SaveRuleInput"));
  }
  rules::SaveRuleInput out;
  // Marks the reader's text as a failure inside `input`, to tell it from a failure of `input`
  // itself.
  auto field_error = [](const std::string& inner) {
    return "invalid args `input` for command `save_rule`: " + inner;
  };
  ArgReader r(object, "save_rule");
  // These keys are snake_case, while the other commands read camelCase ones such as `setId`. With
  // several bad fields, the first in this order is the one reported.
  r.optional("set_id", out.set_id);
  r.optional("id", out.id);
  r.required("rule_type", out.rule_type);
  r.required("payload", out.payload);
  r.required("target", out.target);
  r.optional("ord", out.ord);
  r.optional("enabled", out.enabled);
  r.optional("node_id", out.node_id);
  r.list("smart_include", out.smart_include);
  r.list("smart_exclude", out.smart_exclude);
  r.optional("chain_id", out.chain_id);
  if (r.error()) return std::unexpected(field_error(*r.error()));
  return out;
}

// Leaves out `target` itself, because batch_set_rule_targets requires it and create_rule_set has a
// default for it. Failures stay in the reader, so the caller tests error() after this call.
void read_targets(ArgReader& r, storage::RuleTargetInput& t) {
  r.optional("nodeId", t.node_id);
  r.list("nodeIds", t.node_ids);
  r.list("smartInclude", t.smart_include);
  r.list("smartExclude", t.smart_exclude);
  r.optional("chainId", t.chain_id);
}

}  // namespace

CommandResult list_rules(AppState& state, const json::Value& args) {
  std::optional<std::string> set_id;
  ArgReader r(args, "list_rules");
  // Without `setId` the operation receives an empty optional, not an empty string.
  r.optional("setId", set_id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state);
  return answer(rules::list_rules(ctx, set_id), rules_text);
}

CommandResult get_rule_set(AppState& state, const json::Value& args) {
  std::string id;
  ArgReader r(args, "get_rule_set");
  r.required("id", id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state);
  return answer(rules::get_rule_set(ctx, id), rule_set_text);
}

// Reads no arguments and has no failure path here, so the rows go straight to the shaper without
// answer().
CommandResult list_rule_sets(AppState& state, const json::Value&) {
  auto ctx = context(state);
  return summaries_text(rules::list_rule_sets(ctx));
}

// Takes the AppHandle rather than the state because the later smart-rule evaluation needs it; the
// state may not be there yet and is tested first.
CommandResult save_rule(AppHandle& app, const json::Value& args, storage::EditBatch* batch) {
  AppState* state = app.state();
  if (!state) return std::unexpected(std::string("app state unavailable"));
  auto input = read_save_rule_input(args);
  if (!input) return std::unexpected(input.error());
  auto ctx = context(*state, batch);
  auto saved = rules::save_rule(ctx, *input);
  // A failed save, a disabled rule or another target schedules nothing. The callback gets its own
  // copy of the rule, and this must come before the return below, which moves `saved` away.
  if (saved && saved->enabled && saved->target == RuleTarget::Smart)
    storage::after_save(ctx.store, [&app, rule = *saved] { reevaluate_smart_rules_later(app, rule); });
  return answer(std::move(saved), rule_text);
}

CommandResult remove_rule(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  std::optional<std::string> set_id;
  ArgReader r(args, "remove_rule");
  r.required("id", id);
  r.optional("setId", set_id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer_null(rules::remove_rule(ctx, id, set_id));
}

CommandResult set_rule_enabled(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  // Only an initial value: `enabled` is required, so leaving it out is an error and never means
  // off.
  bool enabled = false;
  std::optional<std::string> set_id;
  ArgReader r(args, "set_rule_enabled");
  r.required("id", id);
  r.required("enabled", enabled);
  r.optional("setId", set_id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::set_rule_enabled(ctx, id, enabled, set_id), rule_text);
}

// `target` is required here, with no fallback. The answer is the whole rule set rather than a
// single rule.
CommandResult batch_set_rule_targets(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  storage::RuleTargetInput targets;
  ArgReader r(args, "batch_set_rule_targets");
  r.required("id", id);
  r.required("target", targets.target);
  read_targets(r, targets);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::batch_set_rule_targets(ctx, id, targets), rule_set_text);
}

CommandResult create_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  rules::CreateRuleSetInput input;
  std::optional<RuleTarget> target;
  ArgReader r(args, "create_rule_set");
  r.required("name", input.name);
  r.optional("remoteUrl", input.remote_url);
  r.optional("target", target);
  r.optional("updateInterval", input.update_interval);
  read_targets(r, input.targets);
  r.optional("dnsStrategy", input.dns_strategy);
  if (r.error()) return std::unexpected(*r.error());
  // The default is applied only after the error test, so an invalid `target` is refused and only
  // an absent one becomes Proxy.
  input.targets.target = target.value_or(RuleTarget::Proxy);
  auto ctx = context(state, batch);
  return answer(rules::create_rule_set(ctx, input), rule_set_text);
}

// Reads no target fields, unlike create_rule_set. An absent optional field reaches the operation
// as an empty optional, which keeps it distinct from an empty text.
CommandResult update_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  rules::UpdateRuleSetInput input;
  ArgReader r(args, "update_rule_set");
  r.required("id", input.id);
  r.required("name", input.name);
  r.optional("remoteUrl", input.remote_url);
  r.optional("updateInterval", input.update_interval);
  r.optional("dnsStrategy", input.dns_strategy);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::update_rule_set(ctx, input), rule_set_text);
}

CommandResult delete_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  ArgReader r(args, "delete_rule_set");
  r.required("id", id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer_null(rules::delete_rule_set(ctx, id));
}

CommandResult reset_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  ArgReader r(args, "reset_rule_set");
  r.required("id", id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::reset_rule_set(ctx, id), rule_set_text);
}

// Needs no `id`, unlike reset_rule_set, and ignores its arguments.
CommandResult reset_builtin_rule_set(AppState& state, const json::Value&, storage::EditBatch* batch) {
  auto ctx = context(state, batch);
  return answer(rules::reset_builtin_rule_set(ctx), rule_set_text);
}

CommandResult reorder_rule_sets(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  Strings ids;
  ArgReader r(args, "reorder_rule_sets");
  r.required("ids", ids);
  if (r.error()) return std::unexpected(*r.error());
  // An empty list passes the reader, since the key is present and well formed, so it is refused
  // here before the store is reached.
  if (ids.empty()) return std::unexpected(std::string("ids is empty"));
  auto ctx = context(state, batch);
  return answer(rules::reorder_rule_sets(ctx, ids), summaries_text);
}

CommandResult set_active_rule_set(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  ArgReader r(args, "set_active_rule_set");
  r.required("id", id);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer_null(rules::set_active_rule_set(ctx, id));
}

CommandResult set_rule_set_enabled(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  bool enabled = false;
  ArgReader r(args, "set_rule_set_enabled");
  r.required("id", id);
  r.required("enabled", enabled);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer_null(rules::set_rule_set_enabled(ctx, id, enabled));
}

CommandResult set_rule_set_strategy(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  // A placeholder until the required read below fills it, not a default for a missing `strategy`.
  RuleSetStrategy strategy = RuleSetStrategy::Proxy;
  ArgReader r(args, "set_rule_set_strategy");
  r.required("id", id);
  r.required("strategy", strategy);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::set_rule_set_strategy(ctx, id, strategy), rule_set_text);
}

// The key is `strategy` here too, but it is read as a RuleSetDnsStrategy; create_rule_set and
// update_rule_set call the same kind of value `dnsStrategy`.
CommandResult set_rule_set_dns_strategy(AppState& state, const json::Value& args, storage::EditBatch* batch) {
  std::string id;
  RuleSetDnsStrategy strategy = RuleSetDnsStrategy::Remote;
  ArgReader r(args, "set_rule_set_dns_strategy");
  r.required("id", id);
  r.required("strategy", strategy);
  if (r.error()) return std::unexpected(*r.error());
  auto ctx = context(state, batch);
  return answer(rules::set_rule_set_dns_strategy(ctx, id, strategy), rule_set_text);
}

}  // namespace brevanto::commands
