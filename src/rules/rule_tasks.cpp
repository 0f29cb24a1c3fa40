/*
 * Reads and edits single rules inside the store's rule sets, and keeps the export files and the
 * running core in step with them. Reads copy what they need out of one version of the store. Edits
 * run inside storage::mutate_store, and the core hears of them only after the save. save_rule goes
 * further and writes the export file within the edit, with the old file kept for undo; removing or
 * switching a rule writes it after the save.
 */
#include "rules/rule_tasks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "log/app_log.hpp"
#include "domain/find_by_id.hpp"
#include "domain/pool_keywords.hpp"
#include "domain/rule_build.hpp"
#include "domain/rule_effect.hpp"
#include "rules/rule_export.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::rules {
namespace {

using storage::find_rule_set;

// An export file this large was not written by us; it is not kept for undo.
constexpr std::uintmax_t k_max_export_bytes = 64u << 20;

// Once the change is saved: the set's file follows the store (the set copied
// out of the current version, its file written unlocked), and the core the
// change when it reaches it. Holds nothing of `ctx` itself, which the caller
// may drop before a batch's save.
void sync_after_save(RulesContext& ctx, std::string set_id, bool needs_apply) {
  storage::after_save(ctx.store, [&data = ctx.store.data, data_dir = ctx.data_dir, &queue = ctx.queue,
                                  set_id = std::move(set_id), needs_apply] {
    std::optional<RuleSet> copy;
    {
      auto version = data.read();
      if (const auto* set = find_rule_set(version->rule_sets, set_id)) copy = *set;
    }
    // If the set is gone by the time the save is done, no file is written, but a needed apply is
    // still queued.
    if (copy) sync_rule_set_copy(data_dir, *copy);
    if (needs_apply) queue.queue_rule_apply();
  });
}

// Answers the first set in store order that holds the id. Equal rules in two sets can share an id,
// so a caller that means a certain set must name it. Read access ends on return, so the edit that
// follows has to look the set up again.
std::expected<std::string, AppError> find_rule_set_of_rule(RulesContext& ctx, std::string_view rule_id) {
  auto data = ctx.store.data.read();
  for (const auto& set : data->rule_sets)
    if (find_by_id(set.rules, rule_id)) return set.id;
  return std::unexpected(AppError::not_found(std::string(rule_id)));
}

// A set with a fixed strategy overrides the target asked for. In a Direct set a request for Node
// becomes Direct, and check_rule_refs then asks for no node.
RuleTarget effective_target(RuleSetStrategy strategy, RuleTarget requested) {
  switch (strategy) {
    case RuleSetStrategy::Proxy: return RuleTarget::Proxy;
    case RuleSetStrategy::Direct: return RuleTarget::Direct;
    case RuleSetStrategy::Block: return RuleTarget::Block;
    default: return requested;
  }
}

// The node, keyword and chain fields a saved rule gets for its target.
struct RuleRefs {
  std::optional<storage::NamedRef> node;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::optional<storage::NamedRef> chain;
};

std::expected<RuleRefs, AppError> check_rule_refs(const StoreData& store, RuleTarget target,
                                                  const SaveRuleInput& input) {
  RuleRefs refs;
  if (target == RuleTarget::Node) {
    const auto id = input.node_id ? trim_unicode_space(*input.node_id) : std::string_view();
    if (id.empty()) return std::unexpected(AppError::config("指定节点出口需要选择一个节点"));
    const auto* node = storage::find_stored_node(store, id);
    if (!node) return std::unexpected(AppError::config("指定的节点不存在或已从订阅中移除，请重新选择"));
    // Id and name are taken from the stored node, not from the input, so the rule starts with the
    // node's current name.
    refs.node = storage::NamedRef{node->node.id, node->node.name};
  }
  if (target == RuleTarget::Smart) {
    refs.include = normalize_keyword_list(input.smart_include);
    refs.exclude = normalize_keyword_list(input.smart_exclude);
    if (auto both = conflicting_keywords(refs.include, refs.exclude); !both.empty())
      return std::unexpected(
          AppError::config(fmt::format("智能模式：关键字不能同时出现在白名单与黑名单中：{}", fmt::join(both, "、"))));
    // The keywords must match at least one node of the enabled subscriptions at the time of
    // saving. This is not tested again here when the nodes change later.
    const auto nodes = storage::enabled_subscription_nodes(store);
    const auto keywords = prepare_pool_keywords(refs.include, refs.exclude);
    const bool any = std::any_of(nodes.begin(), nodes.end(),
                                 [&](const auto& node) { return pool_keyword_matches(node.name, keywords); });
    if (!any)
      return std::unexpected(
          AppError::config("智能模式：当前没有符合关键字条件的节点，请调整白名单/黑名单或先导入订阅"));
  }
  if (target == RuleTarget::Chain) {
    const auto id = input.chain_id ? trim_unicode_space(*input.chain_id) : std::string_view();
    if (id.empty()) return std::unexpected(AppError::config("链路出口需要选择一个链路"));
    const auto* chain = find_by_id(store.chains, id);
    if (!chain) return std::unexpected(AppError::config("指定的链路不存在，请重新选择"));
    refs.chain = storage::NamedRef{chain->id, chain->name};
  }
  return refs;
}

// Writes all six fields, the empty ones too, so a rule changed from Chain to Node loses its old
// chain id and name.
void set_refs(Rule& rule, RuleRefs refs) {
  rule.node_id = refs.node ? std::optional(refs.node->id) : std::nullopt;
  rule.node_name = refs.node ? std::optional(refs.node->name) : std::nullopt;
  rule.smart_include = std::move(refs.include);
  rule.smart_exclude = std::move(refs.exclude);
  rule.chain_id = refs.chain ? std::optional(refs.chain->id) : std::nullopt;
  rule.chain_name = refs.chain ? std::optional(refs.chain->name) : std::nullopt;
}

struct Saved {
  Rule rule;
  std::string set_id;
  bool needs_apply = false;
};

// Makes or changes one rule in the given store version and reports which set it went to. The input
// is checked against the set's strategy and the stored nodes and chains before anything is
// written.
std::expected<Saved, AppError> save_rule_edit(StoreData& store, const SaveRuleInput& input) {
  if (input.rule_type == RuleType::Geoip)
    return std::unexpected(AppError::config("GEOIP 规则已不被 sing-box 1.12+ 支持，请改用 DOMAIN-SUFFIX / IP-CIDR"));
  const std::string payload(trim_unicode_space(input.payload));
  if (payload.empty()) return std::unexpected(AppError::config("payload empty"));
  std::string set_id;
  if (input.set_id) {
    set_id = *input.set_id;
  } else {
    // Without a set id, the first enabled local set in store order is taken; remote sets are
    // skipped because their rules cannot be edited one by one.
    for (const auto& set : store.rule_sets)
      if (set.enabled && !set.remote) {
        set_id = set.id;
        break;
      }
  }
  auto* set = find_rule_set(store.rule_sets, set_id);
  if (!set) return std::unexpected(AppError::not_found(set_id));
  if (set->remote) return std::unexpected(AppError::config("远程规则集不能编辑单项"));
  const bool effective_before = !rule_set_is_empty(*set);
  const RuleTarget target = effective_target(set->strategy, input.target);
  const std::int32_t ord = input.ord ? *input.ord : next_rule_ord(set->rules);
  auto refs = check_rule_refs(store, target, input);
  if (!refs) return std::unexpected(refs.error());

  const Rule* existing = input.id ? find_by_id(set->rules, *input.id) : nullptr;
  Rule rule;
  if (existing) {
    // Starts from the stored rule, so its id stays the same even though its content changes, and
    // fields not assigned below survive.
    rule = *existing;
    rule.type = input.rule_type;
    rule.payload = payload;
    rule.target = target;
    rule.ord = ord;
    set_refs(rule, std::move(*refs));
  } else {
    rule = new_rule(input.rule_type, payload, target, ord);
    set_refs(rule, std::move(*refs));
    // new_rule is given neither keywords nor chain, so its id cannot reflect them. Without the new
    // digest, two Smart rules with the same payload but different keywords would share one id.
    if (target == RuleTarget::Smart || target == RuleTarget::Chain)
      rule.id = rule_identity_digest(rule.type, rule.payload, rule.target, rule.smart_include, rule.smart_exclude,
                                     rule.chain_id);
    // An id that was given but not found in the set is kept, so the rule is stored under the id
    // the caller knows.
    if (input.id) rule.id = *input.id;
  }
  // Comes after both branches: without a value, an existing rule keeps its state and a new one
  // keeps what new_rule gave it.
  if (input.enabled) rule.enabled = *input.enabled;

  auto stored = storage::store_save_rule(store, set_id, rule);
  if (!stored) return std::unexpected(stored.error());
  const bool effective_after = !rule_set_is_empty(*find_rule_set(store.rule_sets, set_id));
  // Either side is enough. Disabling the last active rule gives true before and false after, and
  // the core must still drop it; false on both sides means it has nothing to do.
  return Saved{std::move(rule), std::move(set_id), effective_before || effective_after};
}

}  // namespace

std::int32_t next_rule_ord(const std::vector<Rule>& rules) {
  if (rules.empty()) return 10;
  // Computed in 64 bits so that adding 10 cannot overflow. Rules with ord 10 and 35 give 45; near
  // the top the result is held at 2147483647, where further rules share one ord and keep their
  // stored order when sorted.
  std::int64_t largest = std::numeric_limits<std::int32_t>::min();
  for (const auto& rule : rules) largest = std::max<std::int64_t>(largest, rule.ord);
  return static_cast<std::int32_t>(std::min<std::int64_t>(largest + 10, std::numeric_limits<std::int32_t>::max()));
}

std::expected<std::vector<Rule>, AppError> list_rules(RulesContext& ctx, const std::optional<std::string>& set_id) {
  std::vector<Rule> rules;
  {
    auto data = ctx.store.data.read();
    std::string chosen;
    if (set_id) {
      chosen = *set_id;
    } else {
      // Used when no set is enabled; otherwise the first enabled one, local or remote, replaces
      // it.
      chosen = "builtin-ruleset";
      for (const auto& set : data->rule_sets)
        if (set.enabled) {
          chosen = set.id;
          break;
        }
    }
    const auto* set = find_rule_set(data->rule_sets, chosen);
    if (!set) return std::unexpected(AppError::not_found(chosen));
    rules = set->rules;
  }
  // Sorts the copy once read access has ended. Being stable, it leaves rules of equal ord in their
  // stored order.
  std::stable_sort(rules.begin(), rules.end(), [](const Rule& a, const Rule& b) { return a.ord < b.ord; });
  return rules;
}

std::expected<RuleSet, AppError> get_rule_set(RulesContext& ctx, std::string_view id) {
  auto data = ctx.store.data.read();
  const auto* set = find_rule_set(data->rule_sets, id);
  if (!set) return std::unexpected(AppError::not_found(std::string(id)));
  return *set;
}

std::vector<RuleSetSummary> list_rule_sets(RulesContext& ctx) {
  std::vector<RuleSetSummary> rows;
  auto data = ctx.store.data.read();
  rows.reserve(data->rule_sets.size());
  for (const auto& set : data->rule_sets) rows.push_back(summarize_rule_set(set));
  return rows;
}

std::expected<Rule, AppError> save_rule(RulesContext& ctx, const SaveRuleInput& input) {
  // The set's export file is part of the save: one that cannot be written
  // fails it, and a store save that fails puts the file back as it was.
  std::optional<FileBefore> export_before;
  auto saved = storage::mutate_store(ctx.store, [&](StoreData& store) -> decltype(save_rule_edit(store, input)) {
    auto edited = save_rule_edit(store, input);
    if (!edited) return edited;
    // Rule ids derive from content, so another set may hold the same id:
    // export the set this save edited, not the first one that holds the id.
    const auto* set = find_rule_set(store.rule_sets, edited->set_id);
    if (!set) return edited;
    // Must come before the write, or the undo would only bring back the new content.
    export_before.emplace(FileBefore::of(rule_set_file_path(ctx.data_dir, set->id), k_max_export_bytes));
    // A failed write is returned as the edit's own error, so the rule is not saved without its
    // file.
    if (auto written = write_rule_set_file(ctx.data_dir, *set); !written) {
      append_app_log(LogLevel::Error, "rules",
                     fmt::format("dump rule files {}: {}", set->id, written.error().message()));
      return std::unexpected(written.error());
    }
    return edited;
  });
  if (!saved) {
    // Empty if the edit was refused before it got to the file, so there is nothing to undo then.
    // The result of the restore is ignored, and the caller gets the error that caused the failure.
    if (export_before) (void)export_before->restore();
    return std::unexpected(saved.error());
  }
  // Success so far does not mean saved: in a batch the save comes later and may still fail, so the
  // old file is kept until then.
  if (export_before) storage::if_not_saved(ctx.store, [before = std::move(*export_before)] { (void)before.restore(); });
  if (saved->needs_apply) storage::after_save(ctx.store, [&queue = ctx.queue] { queue.queue_rule_apply(); });
  return std::move(saved->rule);
}

std::expected<void, AppError> remove_rule(RulesContext& ctx, std::string_view id,
                                          const std::optional<std::string>& set_id) {
  std::string target_set;
  if (set_id) {
    target_set = *set_id;
  } else {
    auto found = find_rule_set_of_rule(ctx, id);
    if (!found) return std::unexpected(found.error());
    target_set = std::move(*found);
  }
  auto needs_apply = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<bool, AppError> {
    const auto* set = find_rule_set(store.rule_sets, target_set);
    // A missing set counts as having no effective rules here; reporting the error is left to
    // store_remove_rule.
    const bool before = set && !rule_set_is_empty(*set);
    if (auto removed = storage::store_remove_rule(store, target_set, id); !removed)
      return std::unexpected(removed.error());
    // The removal has succeeded, so the set exists and the lookup is not null. The state before
    // counts too, since taking out the last active rule must reach the core.
    return before || !rule_set_is_empty(*find_rule_set(store.rule_sets, target_set));
  });
  if (!needs_apply) return std::unexpected(needs_apply.error());
  sync_after_save(ctx, target_set, *needs_apply);
  return {};
}

std::expected<Rule, AppError> set_rule_enabled(RulesContext& ctx, std::string_view id, bool enabled,
                                               const std::optional<std::string>& set_id) {
  std::string target_set;
  if (set_id) {
    target_set = *set_id;
  } else {
    auto found = find_rule_set_of_rule(ctx, id);
    if (!found) return std::unexpected(found.error());
    target_set = std::move(*found);
  }
  struct Switched {
    Rule rule;
    bool needs_apply;
  };
  auto switched = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<Switched, AppError> {
    auto* set = find_rule_set(store.rule_sets, target_set);
    if (!set) return std::unexpected(AppError::not_found(target_set));
    const bool before = !rule_set_is_empty(*set);
    auto* rule = find_by_id(set->rules, id);
    if (!rule) return std::unexpected(AppError::not_found(std::string(id)));
    rule->enabled = enabled;
    // Copies the rule after the switch. `before` covers the case where this was the last active
    // rule and the set is now without effect.
    return Switched{*rule, before || !rule_set_is_empty(*set)};
  });
  if (!switched) return std::unexpected(switched.error());
  sync_after_save(ctx, target_set, switched->needs_apply);
  return std::move(switched->rule);
}

std::expected<RuleSet, AppError> batch_set_rule_targets(RulesContext& ctx, std::string_view set_id,
                                                        const storage::RuleTargetInput& input) {
  auto changed = storage::mutate_store(
      ctx.store, [&](StoreData& store) { return storage::store_batch_set_rule_targets(store, set_id, input); });
  if (!changed) return std::unexpected(changed.error());
  // The store function reports whether the set has effective rules; if not, the new targets change
  // nothing for the core and no apply is queued.
  if (changed->has_effective_rules) storage::after_save(ctx.store, [&queue = ctx.queue] { queue.queue_rule_apply(); });
  return std::move(changed->set);
}

}  // namespace brevanto::rules
