/*
 * Turns a command's target choice into checked values, writes them onto rule sets, and reorders,
 * switches and edits the sets of a store. Creating or retargeting a set runs
 * validate_rule_set_input first, which only reads the store, then apply_rule_set_targets, which
 * reports no error, so a refused command has written nothing. Node and chain names are copied
 * beside their ids from the store's records at that moment. The functions change the StoreData in
 * memory only; locking and saving are left to the caller.
 */
#include "storage/rule_set_edits.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"
#include "domain/pool_keywords.hpp"
#include "domain/rule_build.hpp"
#include "domain/rule_effect.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::storage {
namespace {

// A non-empty node_ids wins over node_id. On an error `targets` may be partly filled, so the
// caller has to drop it.
std::expected<void, AppError> choose_nodes(const StoreData& store, const RuleTargetInput& input,
                                           RuleSetTargets& targets) {
  // A copy, because the loop below moves ids out of it while the input is const.
  std::vector<std::string> candidates = input.node_ids;
  if (candidates.empty() && input.node_id) {
    // A blank node_id counts as no choice and ends in the same error as a missing one. Only this
    // single id is trimmed; ids from the list are looked up as received.
    const auto trimmed = trim_unicode_space(*input.node_id);
    if (!trimmed.empty()) candidates.emplace_back(trimmed);
  }
  if (candidates.empty()) return std::unexpected(AppError::config("请选择节点"));
  for (auto& id : candidates) {
    const auto* stored = find_stored_node(store, id);
    if (!stored) return std::unexpected(AppError::config("指定的节点不存在"));
    // Has to copy the id before the push_back below moves it away.
    if (!targets.node) targets.node = NamedRef{id, stored->node.name};
    if (std::find(targets.node_ids.begin(), targets.node_ids.end(), id) == targets.node_ids.end())
      targets.node_ids.push_back(std::move(id));
  }
  // A single distinct node is carried by targets.node alone: {a, b, a} gives node a with list {a,
  // b}, while {a, a} gives node a with an empty list.
  if (targets.node_ids.size() < 2) targets.node_ids.clear();
  return {};
}

// `current` matters only for Block: a set going from Direct to Block keeps Local, and a later
// change to a strategy other than these two makes it Remote.
RuleSetDnsStrategy dns_strategy_for(RuleSetStrategy strategy, RuleSetDnsStrategy current) {
  if (strategy == RuleSetStrategy::Direct) return RuleSetDnsStrategy::Local;
  if (strategy == RuleSetStrategy::Block) return current;
  return RuleSetDnsStrategy::Remote;
}

// An empty ref yields nullopt, so assigning the result also clears what an earlier target left in
// the field.
template <class Field>
std::optional<std::string> ref_field(const std::optional<NamedRef>& ref, Field field) {
  if (!ref) return std::nullopt;
  return (*ref).*field;
}

// Takes its own copy, so callers can still return their set. Inserting at the front invalidates
// pointers into rule_sets.
void insert_first(StoreData& store, RuleSet set) { store.rule_sets.insert(store.rule_sets.begin(), std::move(set)); }

}  // namespace

std::expected<RuleSetTargets, AppError> validate_rule_set_input(const StoreData& store, const RuleTargetInput& input) {
  RuleSetTargets targets;
  if (input.target == RuleTarget::Node) {
    if (auto chosen = choose_nodes(store, input, targets); !chosen) return std::unexpected(chosen.error());
  }
  // Cleaned before the comparison, so surrounding blanks can't hide a keyword that stands in both
  // lists.
  targets.smart_include = normalize_keyword_list(input.smart_include);
  targets.smart_exclude = normalize_keyword_list(input.smart_exclude);
  if (const auto conflicts = conflicting_keywords(targets.smart_include, targets.smart_exclude); !conflicts.empty())
    return std::unexpected(
        AppError::config(fmt::format("关键词不能同时出现在白名单和黑名单中：{}", conflicts.front())));
  if (input.target == RuleTarget::Chain) {
    // A view into the input's string; the id is copied into an owning string once the chain is
    // found.
    const auto id = input.chain_id ? trim_unicode_space(*input.chain_id) : std::string_view();
    if (id.empty()) return std::unexpected(AppError::config("请选择链路"));
    const auto* chain = find_by_id(store.chains, id);
    if (!chain) return std::unexpected(AppError::config("指定的链路不存在"));
    targets.chain = NamedRef{std::string(id), chain->name};
  }
  return targets;
}

// Overwrites the target fields even when the new value is empty, so a set moved from a chain to a
// node loses its chain id and name. `targets` must come from a validation for the same `target`:
// node and chain are written without looking at it.
void apply_rule_set_targets(RuleSet& set, RuleTarget target, const RuleSetTargets& targets) {
  set.strategy = strategy_for_target(target);
  set.node_id = ref_field(targets.node, &NamedRef::id);
  set.node_name = ref_field(targets.node, &NamedRef::name);
  set.node_ids =
      target == RuleTarget::Node && targets.node_ids.size() >= 2 ? targets.node_ids : std::vector<std::string>{};
  const bool smart = target == RuleTarget::Smart;
  set.smart_include = smart ? targets.smart_include : std::vector<std::string>{};
  set.smart_exclude = smart ? targets.smart_exclude : std::vector<std::string>{};
  set.chain_id = ref_field(targets.chain, &NamedRef::id);
  set.chain_name = ref_field(targets.chain, &NamedRef::name);
  // Must follow the strategy assignment, since it reads the new strategy along with the old DNS
  // choice.
  set.dns_strategy = dns_strategy_for(set.strategy, set.dns_strategy);
}

std::expected<RuleSet, AppError> store_create_rule_set(StoreData& store, std::string_view name, std::string_view url,
                                                       std::string_view update_interval, const RuleTargetInput& input) {
  auto targets = validate_rule_set_input(store, input);
  if (!targets) return std::unexpected(targets.error());
  auto set = new_rule_set(name, url, input.target);
  // Relies on new_rule_set having filled `remote`.
  set.remote->update_interval = std::string(update_interval);
  apply_rule_set_targets(set, input.target, *targets);
  // A new set starts off; store_set_rule_set_enabled later refuses to switch it on while it has no
  // effective rules.
  set.enabled = false;
  insert_first(store, set);
  return set;
}

std::expected<RuleSet, AppError> store_create_rule_set_with_id(StoreData& store, std::string_view name,
                                                               const RuleTargetInput& input) {
  auto targets = validate_rule_set_input(store, input);
  if (!targets) return std::unexpected(targets.error());
  // The empty braces are the rule list; rules come later through store_save_rule.
  auto set = new_local_rule_set(name, {});
  apply_rule_set_targets(set, input.target, *targets);
  set.enabled = false;
  insert_first(store, set);
  return set;
}

std::expected<BatchTargetsResult, AppError> store_batch_set_rule_targets(StoreData& store, std::string_view set_id,
                                                                         const RuleTargetInput& input) {
  auto targets = validate_rule_set_input(store, input);
  if (!targets) return std::unexpected(targets.error());
  auto* set = find_rule_set(store.rule_sets, set_id);
  if (!set) return std::unexpected(AppError::not_found(std::string(set_id)));

  apply_rule_set_targets(*set, input.target, *targets);
  if (set->remote) set->remote->target = input.target;
  const bool smart = input.target == RuleTarget::Smart;
  // Replaces targets that rules had been given one by one. A rule receives only the first node:
  // with {a, b} chosen, the set lists both and each rule gets a.
  for (auto& rule : set->rules) {
    rule.target = input.target;
    rule.node_id = ref_field(targets->node, &NamedRef::id);
    rule.node_name = ref_field(targets->node, &NamedRef::name);
    rule.smart_include = smart ? targets->smart_include : std::vector<std::string>{};
    rule.smart_exclude = smart ? targets->smart_exclude : std::vector<std::string>{};
    rule.chain_id = ref_field(targets->chain, &NamedRef::id);
    rule.chain_name = ref_field(targets->chain, &NamedRef::name);
  }
  // Judged after the rules were rewritten, so the answer describes the set as returned.
  return BatchTargetsResult{.set = *set, .has_effective_rules = !rule_set_is_empty(*set)};
}

std::expected<void, AppError> store_reorder_rule_sets(StoreData& store, std::span<const std::string> ordered_ids) {
  if (ordered_ids.empty()) return std::unexpected(AppError::config("ordered ids empty"));
  if (store.rule_sets.empty()) return std::unexpected(AppError::config("no rule sets after reorder"));
  // Rule-set order decides routing, so the sets the list leaves out keep their
  // relative order, and a set that shares its id with another is never lost.
  const auto count = store.rule_sets.size();
  // Marks positions, not ids, because ids can repeat and a moved-from set's id must not be
  // compared again. Sets with ids a, b, c, b and the order {b, x, b} give b, b, a, c: the first b
  // takes both, x matches nothing, the second b finds both taken.
  std::vector<bool> taken(count, false);
  std::vector<RuleSet> reordered;
  reordered.reserve(count);
  for (const auto& id : ordered_ids)
    for (std::size_t i = 0; i < count; ++i)
      if (!taken[i] && store.rule_sets[i].id == id) {
        taken[i] = true;
        reordered.push_back(std::move(store.rule_sets[i]));
      }
  for (std::size_t i = 0; i < count; ++i)
    if (!taken[i]) reordered.push_back(std::move(store.rule_sets[i]));
  // Holds each old set exactly once, as the two passes split the positions by `taken`.
  store.rule_sets = std::move(reordered);
  return {};
}

// The rule is copied into the set, not moved, because it is also the answer. The set's enabled
// flag stays as it is.
std::expected<Rule, AppError> store_save_rule(StoreData& store, std::string_view set_id, Rule rule) {
  auto* set = find_rule_set(store.rule_sets, set_id);
  if (!set) return std::unexpected(AppError::not_found(std::string(set_id)));
  if (auto* stored = find_by_id(set->rules, rule.id))
    *stored = rule;
  else
    set->rules.push_back(rule);
  return rule;
}

std::expected<void, AppError> store_remove_rule(StoreData& store, std::string_view set_id, std::string_view rule_id) {
  auto* set = find_rule_set(store.rule_sets, set_id);
  if (!set) return std::unexpected(AppError::not_found(std::string(set_id)));
  // Erasing nothing is how an unknown rule id is noticed.
  if (std::erase_if(set->rules, [&](const Rule& r) { return r.id == rule_id; }) == 0)
    return std::unexpected(AppError::not_found(std::string(rule_id)));
  return {};
}

std::expected<void, AppError> store_set_rule_set_enabled(StoreData& store, std::string_view set_id, bool enabled) {
  auto* set = find_rule_set(store.rule_sets, set_id);
  if (!set) return std::unexpected(AppError::not_found(std::string(set_id)));
  // Checked only when switching on, so a set that has lost its effective rules can still be
  // switched off.
  if (enabled && rule_set_is_empty(*set)) return std::unexpected(AppError::config("规则集暂无可生效的规则，无法启用"));
  set->enabled = enabled;
  return {};
}

// The pointer leads into the vector and holds only until sets are inserted, erased or reordered.
RuleSet* find_rule_set(std::vector<RuleSet>& sets, std::string_view id) { return find_by_id(sets, id); }
const RuleSet* find_rule_set(const std::vector<RuleSet>& sets, std::string_view id) { return find_by_id(sets, id); }

// An id that matches no set is silently accepted, unlike in store_remove_rule.
void remove_rule_set_by_id(std::vector<RuleSet>& sets, std::string_view id) {
  std::erase_if(sets, [&](const RuleSet& s) { return s.id == id; });
}

}  // namespace brevanto::storage
