/*
 * Creates, updates and deletes node pools and proxy chains in a StoreData, refusing edits with a
 * bad name or a reference that does not resolve. Creating and updating first check the name, then
 * the pool mode or the hops, and write to the store only after both pass, so a refused call leaves
 * it unchanged. Deleting follows the references backwards: a chain hop holds a pool, and a rule
 * set in effect holds a chain. No lock is taken here.
 */
#include "storage/pool_chain_edits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/chain_build.hpp"
#include "domain/pool_keywords.hpp"
#include "domain/rule_effect.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::storage {
namespace {

// Counted by count_chars, not in bytes. The number is also written out in both too_long texts, so
// they must change together.
constexpr std::size_t k_max_name_chars = 64;

struct NameTexts {
  std::string_view empty;
  std::string_view too_long;
  std::string_view taken;  // the trimmed name in place of {}
};

constexpr NameTexts k_pool_texts{"节点池名称不能为空", "节点池名称过长（最多 64 字）", "已存在同名节点池「{}」"};
constexpr NameTexts k_chain_texts{"链路名称不能为空", "链路名称过长（最多 64 字）", "已存在同名链路「{}」"};

// Advances one UTF-8 sequence at a time, so "节点a" is 7 bytes but counts as 3. The minimum step of
// 1 keeps the loop moving should the sequence length come back as 0.
std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  return count;
}

// The trimmed name, or the first problem with it. `own_id` is the record being
// updated, which may keep its own name.
template <class Record>
std::expected<std::string_view, AppError> check_name(std::string_view name, const std::vector<Record>& records,
                                                     std::optional<std::string_view> own_id, const NameTexts& texts) {
  // A view into the caller's `name`, also when returned, so it is valid only as long as that text;
  // the callers copy it into the record.
  const auto trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return std::unexpected(AppError::config(std::string(texts.empty)));
  if (count_chars(trimmed) > k_max_name_chars) return std::unexpected(AppError::config(std::string(texts.too_long)));
  for (const auto& record : records) {
    // Without this skip, an update that keeps the name would clash with the very record it
    // changes.
    if (own_id && record.id == *own_id) continue;
    // Case is ignored for ASCII letters only: "HK" clashes with "hk", but "É" and "é" count as
    // different names.
    if (equals_ignore_ascii_case(record.name, trimmed))
      return std::unexpected(AppError::config(fmt::format(fmt::runtime(texts.taken), trimmed)));
  }
  return trimmed;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += "、";
    out += name;
  }
  return out;
}

// The stored node ids, for reference checks of lists with no length limit.
std::unordered_set<std::string_view> stored_node_ids(const SharedList<StoredNode>& nodes) {
  // The views point into the nodes' own id strings, so the set must not outlive the list. Building
  // it once makes each later check a hash lookup instead of a scan of the nodes.
  std::unordered_set<std::string_view> ids;
  ids.reserve(nodes.size());
  for (const auto& n : nodes) ids.insert(n.node.id);
  return ids;
}

}  // namespace

// Stops at the first problem and names just that one id or keyword, even when several are wrong.
std::expected<void, AppError> validate_pool_mode(const PoolMode& mode, const SharedList<StoredNode>& nodes) {
  if (const auto* explicit_mode = std::get_if<pool_mode::Explicit>(&mode)) {
    if (explicit_mode->node_ids.empty()) return std::unexpected(AppError::config("显式节点池至少需要选择一个节点"));
    const auto stored = stored_node_ids(nodes);
    for (const auto& id : explicit_mode->node_ids) {
      if (!stored.contains(id))
        return std::unexpected(AppError::config(fmt::format("节点池引用了不存在的节点 id：{}", id)));
    }
    return {};
  }
  // std::get throws when the mode holds another alternative, so a third kind of pool mode needs
  // its own branch before this line.
  const auto& keywords = std::get<pool_mode::Keyword>(mode);
  // Both lists are normalized before they are compared, so a conflict is judged on the normalized
  // keywords and reported in that form.
  const auto conflicts =
      conflicting_keywords(normalize_keyword_list(keywords.include), normalize_keyword_list(keywords.exclude));
  if (!conflicts.empty())
    return std::unexpected(
        AppError::config(fmt::format("关键词不能同时出现在白名单和黑名单中：{}", conflicts.front())));
  return {};
}

// Hops are checked in order and the first unresolved one is reported. Pools are scanned per hop,
// while node ids go through the set built beforehand.
std::expected<void, AppError> validate_chain_hops(const StoreData& store, std::span<const ChainHop> hops) {
  if (hops.size() < 2) return std::unexpected(AppError::config("链路至少需要 2 跳；单跳链路请直接用节点/关键字池路由"));
  const auto node_ids = stored_node_ids(store.nodes);
  for (const auto& hop : hops) {
    if (const auto* pool = std::get_if<chain_hop::Pool>(&hop)) {
      const bool found =
          std::any_of(store.pools.begin(), store.pools.end(), [&](const NodePool& p) { return p.id == pool->pool_id; });
      if (!found)
        return std::unexpected(AppError::config(fmt::format("链路引用了不存在的节点池 id：{}", pool->pool_id)));
    } else {
      const auto& node = std::get<chain_hop::Node>(hop);
      if (!node_ids.contains(node.node_id))
        return std::unexpected(AppError::config(fmt::format("链路引用了不存在的节点 id：{}", node.node_id)));
    }
  }
  return {};
}

// Returns names rather than ids, as they go into the refusal message. A chain with several hops on
// the same pool is listed once, because the scan of its hops ends at the first match.
std::vector<std::string> chains_referencing_pool(std::span<const ProxyChain> chains, std::string_view pool_id) {
  std::vector<std::string> names;
  for (const auto& chain : chains) {
    const bool uses = std::any_of(chain.hops.begin(), chain.hops.end(), [&](const ChainHop& hop) {
      const auto* pool = std::get_if<chain_hop::Pool>(&hop);
      return pool && pool->pool_id == pool_id;
    });
    if (uses) names.push_back(chain.name);
  }
  return names;
}

// The chains a rule set refers to while in effect; a disabled or empty set yields none. Ids may
// repeat: a set with strategy Chain on "c1" and one rule targeting "c1" gives {"c1", "c1"}, which
// callers have to allow for.
std::vector<std::string> chain_ids_of_rule_set(const RuleSet& set) {
  std::vector<std::string> ids;
  if (!set.enabled || rule_set_is_empty(set)) return ids;
  auto names_some_chain = [](const std::optional<std::string>& chain_id) { return chain_id && !chain_id->empty(); };
  // The set's own chain id counts only under the Chain strategy; one left behind under another
  // strategy is ignored.
  if (set.strategy == RuleSetStrategy::Chain && names_some_chain(set.chain_id)) ids.push_back(*set.chain_id);
  for (const auto& rule : set.rules) {
    // A rule has to pass every test here to count: one whose payload is only white space, or whose
    // type is Geoip, does not hold its chain.
    if (rule.enabled && rule.target == RuleTarget::Chain && rule.type != RuleType::Geoip &&
        !trim_unicode_space(rule.payload).empty() && names_some_chain(rule.chain_id))
      ids.push_back(*rule.chain_id);
  }
  return ids;
}

bool rule_sets_referencing_chain(std::string_view chain_id, const RuleSet& set) {
  const auto ids = chain_ids_of_rule_set(set);
  return std::find(ids.begin(), ids.end(), chain_id) != ids.end();
}

std::map<std::string, std::vector<std::string>> collect_chain_usage(std::span<const RuleSet> rule_sets) {
  std::map<std::string, std::vector<std::string>> usage;
  for (const auto& set : rule_sets) {
    for (auto& id : chain_ids_of_rule_set(set)) {
      // Moving the id out is fine because the vector is a temporary that lives until the loop
      // ends. The search below then keeps a set's name from being added twice when its ids repeat.
      auto& names = usage[std::move(id)];
      if (std::find(names.begin(), names.end(), set.name) == names.end()) names.push_back(set.name);
    }
  }
  return usage;
}

std::expected<NodePool, AppError> store_create_pool(StoreData& store, std::string_view name, const PoolMode& mode) {
  auto trimmed = check_name(name, store.pools, std::nullopt, k_pool_texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto valid = validate_pool_mode(mode, store.nodes); !valid) return std::unexpected(valid.error());
  store.pools.push_back(new_node_pool(*trimmed, mode));
  // Returned as a copy, so the result stays valid when the vector later grows or changes.
  return store.pools.back();
}

std::expected<NodePool, AppError> store_update_pool(StoreData& store, std::string_view id, std::string_view name,
                                                    const PoolMode& mode) {
  // Passing `id` lets the pool keep its name or change only its case, such as "hk" to "HK".
  auto trimmed = check_name(name, store.pools, id, k_pool_texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto valid = validate_pool_mode(mode, store.nodes); !valid) return std::unexpected(valid.error());
  // Looked up after the checks, so an unknown id together with a bad name reports the name, not
  // the missing pool.
  auto* pool = find_by_id(store.pools, id);
  if (!pool) return std::unexpected(AppError::not_found(std::string(id)));
  pool->name = std::string(*trimmed);
  pool->mode = mode;
  return *pool;
}

std::expected<void, AppError> store_delete_pool(StoreData& store, std::string_view id) {
  // The references are checked before the pool's existence: an id that a hop still names is
  // reported as in use even when no such pool is stored.
  if (const auto users = chains_referencing_pool(store.chains, id); !users.empty())
    return std::unexpected(AppError::config(fmt::format("节点池被以下链路引用，无法删除：{}", join_names(users))));
  if (std::erase_if(store.pools, [&](const NodePool& p) { return p.id == id; }) == 0)
    return std::unexpected(AppError::not_found(std::string(id)));
  return {};
}

std::expected<ProxyChain, AppError> store_create_chain(StoreData& store, std::string_view name,
                                                       const std::vector<ChainHop>& hops) {
  auto trimmed = check_name(name, store.chains, std::nullopt, k_chain_texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto valid = validate_chain_hops(store, hops); !valid) return std::unexpected(valid.error());
  store.chains.push_back(new_proxy_chain(*trimmed, hops));
  return store.chains.back();
}

std::expected<ProxyChain, AppError> store_update_chain(StoreData& store, std::string_view id, std::string_view name,
                                                       const std::vector<ChainHop>& hops) {
  auto trimmed = check_name(name, store.chains, id, k_chain_texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  if (auto valid = validate_chain_hops(store, hops); !valid) return std::unexpected(valid.error());
  auto* chain = find_by_id(store.chains, id);
  if (!chain) return std::unexpected(AppError::not_found(std::string(id)));
  chain->name = std::string(*trimmed);
  // The whole hop list is replaced; hops are not merged with the earlier ones.
  chain->hops = hops;
  return *chain;
}

std::expected<void, AppError> store_delete_chain(StoreData& store, std::string_view id) {
  std::vector<std::string> users;
  for (const auto& set : store.rule_sets)
    if (rule_sets_referencing_chain(id, set)) users.push_back(set.name);
  // std::unique drops only adjacent repeats, so the names must be sorted first. Two rule sets both
  // named "A" then appear once in the message.
  std::sort(users.begin(), users.end());
  users.erase(std::unique(users.begin(), users.end()), users.end());
  if (!users.empty())
    return std::unexpected(AppError::config(fmt::format("链路被以下规则集引用，无法删除：{}", join_names(users))));
  // The erase count tells whether the chain existed; 0 means no record had this id and nothing was
  // removed.
  if (std::erase_if(store.chains, [&](const ProxyChain& c) { return c.id == id; }) == 0)
    return std::unexpected(AppError::not_found(std::string(id)));
  return {};
}

}  // namespace brevanto::storage
