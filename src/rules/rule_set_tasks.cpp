// Whole rule sets: creation, editing, deletion, reset, order, switching and
// strategies.
#include <algorithm>
#include <system_error>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/rule_effect.hpp"
#include "rules/rule_export.hpp"
#include "rules/rule_tasks.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::rules {
namespace {

using storage::find_rule_set;

constexpr std::size_t k_max_name_chars = 64;

// Counts UTF-8 sequences rather than bytes: "规则" is 6 bytes and counts 2. Where
// utf8_sequence_length answers 0, the byte counts as one character, so the loop moves on and ends
// on malformed text too.
std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  return count;
}

// Answers the trimmed name, which is the one to store. Names must differ in more than ASCII case,
// so "ads" is refused beside "ADS". On an update the set's own entry is skipped, or saving it
// under an unchanged name would fail; on creation `own_id` is not looked at.
std::expected<std::string, AppError> checked_name(const StoreData& store, std::string_view name,
                                                  std::string_view own_id, bool is_update) {
  const std::string trimmed(trim_unicode_space(name));
  if (trimmed.empty()) return std::unexpected(AppError::config("规则集名称不能为空"));
  if (char_count(trimmed) > k_max_name_chars) return std::unexpected(AppError::config("规则集名称过长（最多 64 字）"));
  for (const auto& set : store.rule_sets) {
    if (is_update && set.id == own_id) continue;
    if (equals_ignore_ascii_case(set.name, trimmed)) return std::unexpected(AppError::config("已存在同名规则集「" + trimmed + "」"));
  }
  return trimmed;
}

std::expected<std::string, AppError> checked_url(std::string_view url) {
  const std::string trimmed(trim_unicode_space(url));
  if (!trimmed.starts_with("https://") && !trimmed.starts_with("http://"))
    return std::unexpected(AppError::config("远程规则集 URL 必须以 http:// 或 https:// 开头"));
  return trimmed;
}

// Answers the canonical lower-case form, so " 12H " is stored as "12h". A missing interval means
// "disabled", while a text that is present but blank is refused.
std::expected<std::string, AppError> checked_interval(const std::optional<std::string>& interval) {
  const std::string text = ascii_lower(trim_unicode_space(interval.value_or("disabled")));
  if (text == "1h" || text == "12h" || text == "24h" || text == "disabled") return text;
  return std::unexpected(AppError::config("自动更新周期必须是 disabled/1h/12h/24h"));
}

bool is_blank(const std::optional<std::string>& text) { return !text || trim_unicode_space(*text).empty(); }

// The ids of the enabled sets that have effective rules, in store order. Comparing two of these
// lists shows whether a reorder makes a difference to the core.
std::vector<std::string> effective_order(const StoreData& store) {
  std::vector<std::string> ids;
  for (const auto& set : store.rule_sets)
    if (set.enabled && !rule_set_is_empty(set)) ids.push_back(set.id);
  return ids;
}

// Once the change is saved. The work holds nothing of `ctx` itself, which
// the caller may drop before a batch's save.
void queue_apply_after_save(RulesContext& ctx, std::vector<std::filesystem::path> stale = {}) {
  // The queue is captured by reference, so it must outlive the pending save. `mutable` lets the
  // path list be moved on to the queue instead of copied, which fits work that runs once.
  storage::after_save(ctx.store, [&queue = ctx.queue, stale = std::move(stale)]() mutable {
    queue.queue_rule_apply(std::move(stale));
  });
}

// Deleting or toggling compares this before and after the edit: even a set without rules matters
// to the core when it is the first or last enabled one.
bool any_rule_set_enabled(const StoreData& store) {
  return std::any_of(store.rule_sets.begin(), store.rule_sets.end(), [](const RuleSet& s) { return s.enabled; });
}

// A cached download that lies directly in the cache folder; files elsewhere
// were placed by the user and are never deleted.
std::optional<std::filesystem::path> own_cache_file(const RuleSet& set, const std::filesystem::path& cache_dir) {
  if (!set.remote || !set.remote->local_path) return std::nullopt;
  std::filesystem::path cached(*set.remote->local_path);
  // Compares the paths as text, without touching the disk, after folding "." and "..". A file in a
  // subfolder of the cache has another parent and so is not taken as ours.
  if (cached.parent_path().lexically_normal() != cache_dir.lexically_normal()) return std::nullopt;
  return cached;
}

}  // namespace

// A URL that is not blank makes the set remote, and only then is the interval checked. Name, URL
// and interval are checked before the store function adds anything, so refused input leaves no
// half-made set behind.
std::expected<RuleSet, AppError> create_rule_set(RulesContext& ctx, const CreateRuleSetInput& input) {
  auto created = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<RuleSet, AppError> {
    auto name = checked_name(store, input.name, {}, false);
    if (!name) return std::unexpected(name.error());
    storage::RuleTargetInput targets = input.targets;
    // A blank node id is treated as no node given.
    if (is_blank(targets.node_id)) targets.node_id.reset();
    std::expected<RuleSet, AppError> set;
    if (!is_blank(input.remote_url)) {
      auto url = checked_url(*input.remote_url);
      if (!url) return std::unexpected(url.error());
      auto interval = checked_interval(input.update_interval);
      if (!interval) return std::unexpected(interval.error());
      set = storage::store_create_rule_set(store, *name, *url, *interval, targets);
    } else {
      set = storage::store_create_rule_set_with_id(store, *name, targets);
    }
    if (!set) return set;
    // A new set starts enabled, and its DNS strategy is set in the same edit,
    // so no stored set ever lacks the strategy it was asked for.
    auto& stored = store.rule_sets.front();
    stored.enabled = true;
    if (input.dns_strategy) stored.dns_strategy = *input.dns_strategy;
    return stored;
  });
  if (!created) return created;
  // Works on its own copy of the new set, so the file can be written after the save without
  // reading the store again.
  storage::after_save(ctx.store, [data_dir = ctx.data_dir, set = *created] { sync_rule_set_copy(data_dir, set); });
  return created;
}

// Edits the name of any set, and the URL and interval of a remote one. For a remote set both of
// these must be sent with each update: a blank URL is refused, and a missing interval turns
// automatic updates off.
std::expected<RuleSet, AppError> update_rule_set(RulesContext& ctx, const UpdateRuleSetInput& input) {
  struct Updated {
    RuleSet set;
    bool needs_apply;
  };
  auto updated = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<Updated, AppError> {
    auto name = checked_name(store, input.name, input.id, true);
    if (!name) return std::unexpected(name.error());
    auto* set = find_rule_set(store.rule_sets, input.id);
    if (!set) return std::unexpected(AppError::not_found(input.id));
    std::string url, interval;
    if (set->remote) {
      if (is_blank(input.remote_url)) return std::unexpected(AppError::config("远程规则集 URL 不能为空"));
      auto checked = checked_url(*input.remote_url);
      if (!checked) return std::unexpected(checked.error());
      // Compared after trimming, so blanks around the unchanged URL do not count as a change. The
      // name and interval of a built-in set may still be edited.
      if (is_system_rule_set_id(input.id) && *checked != set->remote->url)
        return std::unexpected(AppError::config("内置规则集的 URL 不能修改"));
      auto canonical = checked_interval(input.update_interval);
      if (!canonical) return std::unexpected(canonical.error());
      url = std::move(*checked);
      interval = std::move(*canonical);
    }
    // The checks are all done by now. Writing any field earlier could leave the set partly changed
    // when a later check refuses the input.
    set->name = std::move(*name);
    if (set->remote) {
      set->remote->url = std::move(url);
      set->remote->update_interval = std::move(interval);
    }
    // Only a DNS strategy in the input asks for an apply, and then even if it equals the stored
    // one, provided the set has effective rules. A new name, URL or interval alone queues none.
    bool needs_apply = false;
    if (input.dns_strategy) {
      set->dns_strategy = *input.dns_strategy;
      needs_apply = !rule_set_is_empty(*set);
    }
    return Updated{*set, needs_apply};
  });
  if (!updated) return std::unexpected(updated.error());
  if (updated->needs_apply) queue_apply_after_save(ctx);
  storage::after_save(ctx.store, [data_dir = ctx.data_dir, set = updated->set] { sync_rule_set_copy(data_dir, set); });
  return std::move(updated->set);
}

std::expected<void, AppError> delete_rule_set(RulesContext& ctx, std::string_view id) {
  const auto cache_dir = storage::remote_rule_set_cache_dir(ctx.data_dir);
  std::optional<std::filesystem::path> cached;
  bool reaches_core = false;
  auto deleted = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<void, AppError> {
    const auto* set = find_rule_set(store.rule_sets, id);
    if (!set) return std::unexpected(AppError::not_found(std::string(id)));
    cached = own_cache_file(*set, cache_dir);
    // This and the cache path must be read before the removal, after which `set` no longer points
    // at this set.
    const bool had_effective = !rule_set_is_empty(*set);
    const bool enabled_before = any_rule_set_enabled(store);
    storage::remove_rule_set_by_id(store.rule_sets, id);
    // The core is concerned if the set had effective rules or if the answer to "is any set
    // enabled" flips. Deleting an empty set that was the only enabled one changes it from true to
    // false, so an apply is queued.
    reaches_core = had_effective || enabled_before != any_rule_set_enabled(store);
    return {};
  });
  if (!deleted) return deleted;
  // Waits for the save, so a store that fails to save does not lose the export file of a set it
  // still holds.
  storage::after_save(ctx.store, [data_dir = ctx.data_dir, id = std::string(id)] { remove_rule_set_file(data_dir, id); });
  // The running core may still name the cached file in its configuration:
  // it goes with the restart that drops the set, not before. A set whose
  // cached file exists has effective rules, so that restart is always queued.
  std::vector<std::filesystem::path> stale;
  if (cached) stale.push_back(*cached);
  if (reaches_core) queue_apply_after_save(ctx, std::move(stale));
  return {};
}

// The store function restores the set and hands back the paths it leaves behind. Those go to the
// queue with the apply, as in delete_rule_set, while the export file is removed as soon as the
// store is saved.
std::expected<RuleSet, AppError> reset_rule_set(RulesContext& ctx, std::string_view id) {
  auto reset = storage::mutate_store(ctx.store, [&](StoreData& store) {
    return storage::store_reset_rule_set(store, ctx.data_dir, ctx.prepare_builtin, id);
  });
  if (!reset) return std::unexpected(reset.error());
  storage::after_save(ctx.store, [data_dir = ctx.data_dir, id = reset->set.id] { remove_rule_set_file(data_dir, id); });
  queue_apply_after_save(ctx, std::move(reset->stale));
  return std::move(reset->set);
}

std::expected<RuleSet, AppError> reset_builtin_rule_set(RulesContext& ctx) {
  auto reset = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<storage::BuiltinRuleSetsReset, AppError> {
    return storage::store_reset_builtin_rule_set(store, ctx.data_dir, ctx.prepare_builtin);
  });
  if (!reset) return std::unexpected(reset.error());
  // The files of the sets it took out go once the store is saved without them.
  storage::after_save(ctx.store, [data_dir = ctx.data_dir, removed = reset->removed] {
    for (const auto& id : removed) remove_rule_set_file(data_dir, id);
  });
  queue_apply_after_save(ctx, std::move(reset->stale));
  // Needs at least one set in the answer, as front() of an empty vector is undefined. The earlier
  // move took only `stale`, so `sets` is still intact.
  return std::move(reset->sets.front());
}

std::expected<std::vector<RuleSetSummary>, AppError> reorder_rule_sets(RulesContext& ctx,
                                                                       const std::vector<std::string>& ids) {
  bool order_changed = false;
  std::vector<RuleSetSummary> rows;
  auto reordered = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<void, AppError> {
    const auto before = effective_order(store);
    if (auto done = storage::store_reorder_rule_sets(store, ids); !done) return std::unexpected(done.error());
    // Moving an empty or disabled set past others does not count. With B empty, going from A, B, C
    // to B, A, C leaves A, C in both lists and queues nothing, while C, A, B does queue an apply.
    order_changed = effective_order(store) != before;
    // Filled inside the edit, so the rows show the very order this call produced and not that of a
    // later change.
    for (const auto& set : store.rule_sets) rows.push_back(summarize_rule_set(set));
    return {};
  });
  if (!reordered) return std::unexpected(reordered.error());
  if (order_changed) queue_apply_after_save(ctx);
  return rows;
}

// Switches on only. Unlike set_rule_set_enabled, it queues a plain apply without asking whether
// the set has effective rules.
std::expected<void, AppError> set_active_rule_set(RulesContext& ctx, std::string_view id) {
  auto switched = storage::mutate_store(
      ctx.store, [&](StoreData& store) { return storage::store_set_rule_set_enabled(store, id, true); });
  if (!switched) return switched;
  queue_apply_after_save(ctx);
  return {};
}

std::expected<void, AppError> set_rule_set_enabled(RulesContext& ctx, std::string_view id, bool enabled) {
  auto unaffected = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<bool, AppError> {
    const bool any_before = any_rule_set_enabled(store);
    if (auto set = storage::store_set_rule_set_enabled(store, id, enabled); !set) return std::unexpected(set.error());
    // Not null here: the store call just before succeeded for the same id.
    const auto* set = find_rule_set(store.rule_sets, id);
    // True when the core has nothing to do: the set has no effective rules, and the switch neither
    // enabled the first set nor disabled the last one.
    return rule_set_is_empty(*set) && any_rule_set_enabled(store) == any_before;
  });
  if (!unaffected) return std::unexpected(unaffected.error());
  // Both branches wait for the save. Without work for the core, "ready" is announced directly, so
  // a listener still gets its answer; otherwise the queue carries out the toggle.
  storage::after_save(ctx.store, [&queue = ctx.queue, id = std::string(id), enabled, unaffected = *unaffected] {
    if (unaffected)
      queue.emit_rule_set_apply_status(id, enabled, "ready", std::nullopt);
    else
      queue.queue_rule_set_toggle(id, enabled);
  });
  return {};
}

// Sets the strategy and brings the fields that depend on it into line: rule targets, node, chain
// and keyword references, DNS strategy and the remote target. The refusals come first, before any
// field is written.
std::expected<RuleSet, AppError> set_rule_set_strategy(RulesContext& ctx, std::string_view id,
                                                       RuleSetStrategy strategy) {
  struct Changed {
    RuleSet set;
    bool effective;
  };
  auto changed = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<Changed, AppError> {
    auto* set = find_rule_set(store.rule_sets, id);
    if (!set) return std::unexpected(AppError::not_found(std::string(id)));
    if (set->remote && strategy == RuleSetStrategy::Smart)
      return std::unexpected(AppError::config("远程规则集没有单条规则，无法转为混合策略"));
    if (strategy == RuleSetStrategy::Node || strategy == RuleSetStrategy::Filter)
      return std::unexpected(AppError::config("指定 / 过滤策略需要节点或关键词参数，请在「批量设置路由」中修改"));
    set->strategy = strategy;
    if (!set->remote && strategy != RuleSetStrategy::Smart) {
      // Direct and Block map to the target of the same name, and whatever else gets this far,
      // Chain included, becomes Proxy. Smart never gets here, so its rules keep their own targets.
      const RuleTarget target = strategy == RuleSetStrategy::Direct  ? RuleTarget::Direct
                                : strategy == RuleSetStrategy::Block ? RuleTarget::Block
                                                                     : RuleTarget::Proxy;
      for (auto& rule : set->rules) {
        rule.target = target;
        // References left from a former target are dropped, so a rule that pointed at a node does
        // not keep it under the new target. Chain alone keeps the rules' chain fields.
        rule.node_id.reset();
        rule.node_name.reset();
        rule.smart_include.clear();
        rule.smart_exclude.clear();
        if (strategy != RuleSetStrategy::Chain) {
          rule.chain_id.reset();
          rule.chain_name.reset();
        }
      }
    }
    // These three need no node, chain or keywords, so the set's own references go as well. Smart
    // and Chain leave them in place.
    if (strategy == RuleSetStrategy::Proxy || strategy == RuleSetStrategy::Direct ||
        strategy == RuleSetStrategy::Block) {
      set->node_id.reset();
      set->node_name.reset();
      set->chain_id.reset();
      set->chain_name.reset();
      set->node_ids.clear();
      set->smart_include.clear();
      set->smart_exclude.clear();
    }
    // Replaces a DNS strategy chosen earlier: Direct resolves with Local, and the others with
    // Remote. Block leaves the stored value alone.
    if (strategy == RuleSetStrategy::Direct)
      set->dns_strategy = RuleSetDnsStrategy::Local;
    else if (strategy != RuleSetStrategy::Block)
      set->dns_strategy = RuleSetDnsStrategy::Remote;
    // A remote set has no rules to rewrite, so its target is kept here. Under Chain it stays as it
    // was.
    if (set->remote) {
      if (strategy == RuleSetStrategy::Proxy) set->remote->target = RuleTarget::Proxy;
      if (strategy == RuleSetStrategy::Direct) set->remote->target = RuleTarget::Direct;
      if (strategy == RuleSetStrategy::Block) set->remote->target = RuleTarget::Block;
    }
    return Changed{*set, !rule_set_is_empty(*set)};
  });
  if (!changed) return std::unexpected(changed.error());
  if (changed->effective) queue_apply_after_save(ctx);
  return std::move(changed->set);
}

// Changes the DNS strategy alone. An apply is queued whenever the set has effective rules, even if
// the value is the same as before.
std::expected<RuleSet, AppError> set_rule_set_dns_strategy(RulesContext& ctx, std::string_view id,
                                                           RuleSetDnsStrategy strategy) {
  struct Changed {
    RuleSet set;
    bool effective;
  };
  auto changed = storage::mutate_store(ctx.store, [&](StoreData& store) -> std::expected<Changed, AppError> {
    auto* set = find_rule_set(store.rule_sets, id);
    if (!set) return std::unexpected(AppError::not_found(std::string(id)));
    set->dns_strategy = strategy;
    return Changed{*set, !rule_set_is_empty(*set)};
  });
  if (!changed) return std::unexpected(changed.error());
  if (changed->effective) queue_apply_after_save(ctx);
  return std::move(changed->set);
}

}  // namespace brevanto::rules
