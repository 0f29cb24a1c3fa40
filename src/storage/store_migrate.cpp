/*
 * Brings a loaded store up to schema version 11 by changing it in place, in small steps run in a
 * fixed order; the version 13 step stands apart and is called by the application's own load. A
 * versioned step does nothing when the store is already past it, and otherwise changes the data
 * and raises schema_version to its own number. That number is the state the steps share, so
 * running one early would make the skipped ones look done. Some repairs are called without a
 * version check and run at every load. The result stays in memory; saving it is left to the
 * caller.
 */
#include "storage/store_migrate.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>
#include <variant>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "domain/dns_builtin.hpp"
#include "domain/node_id.hpp"
#include "domain/rule_build.hpp"
#include "domain/rule_json.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/node_remap.hpp"
#include "storage/rule_set_edits.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::storage {
namespace {

// Version 3 gathers loose legacy rules under this id, version 4 drops or hands over the set, and
// version 8 removes it.
constexpr std::string_view k_general_id = "general-rules";

// The groups a version 1 set is split into, by its rules' targets or its DNS
// rules' actions.
struct Group {
  // Becomes part of the ids of split sets, so it has to stay the same for the same group.
  std::string_view key;
  std::string_view label;
  RuleSetStrategy strategy;
  RuleSetDnsStrategy dns_strategy;  // of a set made from a DNS rule group
};

// split_by_group tells groups apart by address, not by content: these four objects are the
// identities, and a copy of one would count as a separate group.
constexpr Group k_direct{"direct", "直连", RuleSetStrategy::Direct, RuleSetDnsStrategy::Local};
constexpr Group k_proxy{"proxy", "代理", RuleSetStrategy::Proxy, RuleSetDnsStrategy::Remote};
constexpr Group k_block{"block", "拦截", RuleSetStrategy::Block, RuleSetDnsStrategy::Remote};
constexpr Group k_smart{"smart", "智能", RuleSetStrategy::Smart, RuleSetDnsStrategy::Domestic};

// Targets other than direct, proxy and block fall into the smart group.
const Group& group_of(RuleTarget target) {
  switch (target) {
    case RuleTarget::Direct:
      return k_direct;
    case RuleTarget::Proxy:
      return k_proxy;
    case RuleTarget::Block:
      return k_block;
    default:
      return k_smart;
  }
}

const Group& group_of(DnsAction action) {
  switch (action) {
    case DnsAction::Local:
      return k_direct;
    case DnsAction::Remote:
      return k_proxy;
    case DnsAction::Block:
      return k_block;
    case DnsAction::Domestic:
      return k_smart;
  }
  // Reached only by a value outside the enumerators, since the switch returns for the four
  // actions.
  return k_direct;
}

// Items split by group, groups in order of their first item.
template <class T, class KeyOf>
std::vector<std::pair<const Group*, std::vector<T>>> split_by_group(const std::vector<T>& items, KeyOf group_for) {
  // Item order is kept inside a group: targets Proxy, Direct, Proxy give the proxy group with
  // items 1 and 3, then the direct group with item 2. No items give no groups.
  std::vector<std::pair<const Group*, std::vector<T>>> groups;
  for (const auto& item : items) {
    const Group* group = &group_for(item);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == group; });
    if (it == groups.end()) {
      groups.emplace_back(group, std::vector<T>{});
      // The push may have reallocated the vector, so the iterator is taken anew.
      it = std::prev(groups.end());
    }
    it->second.push_back(item);
  }
  return groups;
}

RuleType rule_type_of(DomainMatcher matcher) {
  switch (matcher) {
    case DomainMatcher::Domain:
      return RuleType::Domain;
    case DomainMatcher::DomainSuffix:
      return RuleType::DomainSuffix;
    case DomainMatcher::DomainKeyword:
      return RuleType::DomainKeyword;
  }
  return RuleType::DomainSuffix;
}

// Part A of the version 3 step, for stores of version 0 and 1.
void split_legacy_rule_sets(StoreData& store) {
  for (auto& set : store.rule_sets) {
    if (set.id == "builtin-shadowrocket") {
      set.id = "builtin-ruleset";
      set.name = "内置规则集";
      set.builtin = true;
    }
    // Tested after the rename above, so a "builtin-shadowrocket" set already has its new name here
    // and is not turned into the general set.
    if (set.id == "migrated-legacy" || set.name == "自定义" || set.name == "我的规则（迁移）") {
      set.id = std::string(k_general_id);
      set.name = "通用规则";
    }
  }

  // Geoip rules are not carried over. The clear below drops them with the rest; if there are no
  // others, the list stays until the version 8 step empties it.
  std::vector<Rule> legacy;
  std::copy_if(store.rules.begin(), store.rules.end(), std::back_inserter(legacy),
               [](const Rule& r) { return r.type != RuleType::Geoip; });
  if (!legacy.empty()) {
    if (auto* general = find_rule_set(store.rule_sets, k_general_id)) {
      general->rules.insert(general->rules.end(), legacy.begin(), legacy.end());
    } else {
      auto set = new_local_rule_set("通用规则", std::move(legacy));
      set.id = std::string(k_general_id);
      store.rule_sets.push_back(std::move(set));
    }
    store.rules.clear();
  }

  std::vector<RuleSet> rebuilt;
  for (auto& set : store.rule_sets) {
    set.ownership = set.builtin || is_system_rule_set_id(set.id) ? RuleSetOwnership::Builtin : RuleSetOwnership::User;
    // A remote set has one target for the whole set, which fixes its strategy, so there is nothing
    // to split.
    if (set.remote) {
      set.strategy = strategy_for_target(set.remote->target);
      rebuilt.push_back(std::move(set));
      continue;
    }
    // Splitting an empty list yields no groups, and the set would vanish from the rebuilt list; it
    // is passed on as it is.
    if (set.rules.empty()) {
      rebuilt.push_back(std::move(set));
      continue;
    }
    // The explicit return type matters: without it the lambda would return a Group by value, and
    // split_by_group needs the address of the constant.
    auto groups = split_by_group(set.rules, [](const Rule& r) -> const Group& { return group_of(r.target); });
    for (auto& [group, rules] : groups) {
      RuleSet copy = set;
      copy.rules = std::move(rules);
      copy.strategy = group->strategy;
      // A set with a single group keeps its id and name. With direct and proxy rules, set "x"
      // becomes "x-direct" and "x-proxy", while "general-rules" stays for the direct part beside a
      // new "general-rules-proxy".
      const bool keeps_identity = groups.size() == 1 || (set.id == k_general_id && group == &k_direct);
      if (!keeps_identity) {
        copy.id = fmt::format("{}-{}", set.id, group->key);
        copy.name = fmt::format("{} · {}", set.name, group->label);
      }
      rebuilt.push_back(std::move(copy));
    }
  }

  // A DNS set "a" with Local and Block rules becomes "dns-a-direct" and "dns-a-block", placed
  // after the ordinary sets. One without DNS rules yields no set and is simply erased below.
  for (const auto& dns_set : store.dns.rule_sets) {
    if (dns_set.kind != DnsRuleSetKind::Dns) continue;
    auto groups =
        split_by_group(dns_set.dns_rules, [](const DnsRule& r) -> const Group& { return group_of(r.action); });
    for (auto& [group, rules] : groups) {
      RuleSet set;
      set.id = fmt::format("dns-{}-{}", dns_set.id, group->key);
      set.name = fmt::format("{} · {}", dns_set.name, group->label);
      set.strategy = group->strategy;
      set.dns_strategy = group->dns_strategy;
      set.builtin = dns_set.builtin;
      set.enabled = dns_set.enabled;
      set.ownership = dns_set.builtin ? RuleSetOwnership::Builtin : RuleSetOwnership::User;
      set.dns_rules = std::move(rules);
      rebuilt.push_back(std::move(set));
    }
  }

  store.rule_sets = std::move(rebuilt);
  // Erased only now because the loop above still reads these sets.
  std::erase_if(store.dns.rule_sets, [](const DnsRuleSet& s) { return s.kind == DnsRuleSetKind::Dns; });
  store.dns.unified_rules = true;
  ensure_builtin_dns_rule_sets(store.dns);
  // An interim number: migrate_store_v3 goes on to fold the DNS rules and then sets 3.
  store.schema_version = 2;
}

// Part B of the version 3 step: DNS rules become ordinary rules of their set.
void fold_dns_rules(RuleSet& set) {
  // The first DNS rule decides for the whole set. Sets made by the split hold one action each; in
  // a version 2 set with mixed actions the later ones do not count.
  if (!set.dns_rules.empty()) {
    switch (set.dns_rules.front().action) {
      case DnsAction::Local:
        set.dns_strategy = RuleSetDnsStrategy::Local;
        break;
      case DnsAction::Domestic:
        set.dns_strategy = RuleSetDnsStrategy::Domestic;
        break;
      case DnsAction::Remote:
      case DnsAction::Block:
        set.dns_strategy = RuleSetDnsStrategy::Remote;
        break;
    }
  } else {
    set.dns_strategy = set.strategy == RuleSetStrategy::Direct ? RuleSetDnsStrategy::Local : RuleSetDnsStrategy::Remote;
  }

  auto dns_rules = std::exchange(set.dns_rules, {});
  // Widened so that a set whose largest ord is near the limit cannot wrap
  // around to negative orders; new rules then stay at the top.
  std::int64_t next = 10;
  // New rules go after the existing ones in steps of 10: with orders 10 and 30 present, the next
  // are 40 and 50.
  if (!set.rules.empty()) {
    const auto max = std::max_element(set.rules.begin(), set.rules.end(),
                                      [](const Rule& a, const Rule& b) { return a.ord < b.ord; });
    next = static_cast<std::int64_t>(max->ord) + 10;
  }
  // Smart has no case of its own here and ends as Direct; the version 6 step leaves the rules of
  // smart sets alone, so that target stays.
  const RuleTarget target = set.strategy == RuleSetStrategy::Proxy   ? RuleTarget::Proxy
                            : set.strategy == RuleSetStrategy::Block ? RuleTarget::Block
                                                                     : RuleTarget::Direct;
  for (const auto& dns_rule : dns_rules) {
    const RuleType type = rule_type_of(dns_rule.matcher);
    // The search also sees rules added by earlier rounds, so repeated DNS rules collapse into the
    // first. An existing rule wins and keeps its own target and enabled flag.
    const bool present = std::any_of(set.rules.begin(), set.rules.end(), [&](const Rule& r) {
      return r.type == type && equals_ignore_ascii_case(r.payload, dns_rule.payload);
    });
    if (present) continue;
    Rule rule;
    rule.id = dns_rule.id;
    rule.payload = dns_rule.payload;
    // With a largest order of 2147483640 the next would be 2147483650, which is cut to 2147483647;
    // further rules then share that order.
    rule.ord = static_cast<std::int32_t>(std::min<std::int64_t>(next, std::numeric_limits<std::int32_t>::max()));
    rule.type = type;
    rule.enabled = dns_rule.enabled;
    rule.target = target;
    set.rules.push_back(std::move(rule));
    next += 10;
  }
}

// The stored text of a rule with its id and order blanked, for comparing
// rule lists by content.
std::vector<std::string> content_texts(const std::vector<Rule>& rules) {
  std::vector<std::string> texts;
  texts.reserve(rules.size());
  // Taken by value, so blanking the fields leaves the store's rules untouched.
  for (Rule rule : rules) {
    rule.id.clear();
    rule.ord = 0;
    texts.push_back(rule_to_json(rule));
  }
  // Sorted so that two lists with the same rules in a different order compare equal; a repeated
  // rule still counts.
  std::sort(texts.begin(), texts.end());
  return texts;
}

// What the inlining reads at most: a subscription file is a link list or a
// configuration, never more than this.
constexpr std::uintmax_t k_max_inline_bytes = 8u << 20;

// The text of a file subscription's source, when it is a regular file of
// bounded size holding UTF-8. Anything else (a device, a FIFO, a huge file)
// is not read at all.
std::optional<std::string> read_source_file(const std::string& path) {
  // Checked before opening, since opening a FIFO could block start-up. stat follows symbolic
  // links, so a link to a regular file is accepted.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > k_max_inline_bytes) return std::nullopt;
  // The limit is given again because the file may have grown since stat.
  auto text = read_file_limited(path, k_max_inline_bytes);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void migrate_store_v3(StoreData& store) {
  if (store.schema_version > 2) return;
  // The split has to come first: it creates sets that still hold DNS rules, which the fold then
  // empties. A version 2 store only needs the fold.
  if (store.schema_version <= 1) split_legacy_rule_sets(store);
  for (auto& set : store.rule_sets) fold_dns_rules(set);
  store.schema_version = 3;
}

void migrate_store_v4(StoreData& store) {
  if (store.schema_version > 3) return;
  auto& sets = store.rule_sets;
  auto general = std::find_if(sets.begin(), sets.end(), [](const RuleSet& s) { return s.id == k_general_id; });
  if (general != sets.end()) {
    // A general set that matches the default direct rules, apart from ids and order, holds nothing
    // of the user's and goes; otherwise it becomes a user set.
    if (content_texts(general->rules) == content_texts(default_direct_rules())) {
      sets.erase(general);
    } else {
      general->builtin = false;
      general->ownership = RuleSetOwnership::User;
    }
  }
  store.schema_version = 4;
}

void migrate_store_v5(StoreData& store) {
  if (store.schema_version >= 5) return;
  // Overwrites whatever interval was stored. Built-in sets added by the version 7 step come later
  // and keep the interval they are created with.
  for (auto& set : store.rule_sets)
    if (set.remote) set.remote->update_interval = "disabled";
  store.schema_version = 5;
}

void migrate_store_v6(StoreData& store) {
  if (store.schema_version > 5) return;
  for (auto& set : store.rule_sets) {
    // In the other local sets the set's strategy overrides its rules: a Direct rule in a Proxy set
    // becomes Proxy.
    if (set.remote || set.strategy == RuleSetStrategy::Smart) continue;
    const RuleTarget target = set.strategy == RuleSetStrategy::Direct  ? RuleTarget::Direct
                              : set.strategy == RuleSetStrategy::Block ? RuleTarget::Block
                                                                       : RuleTarget::Proxy;
    for (auto& rule : set.rules) rule.target = target;
  }
  store.schema_version = 6;
}

void add_missing_builtin_rule_sets(StoreData& store) {
  if (store.schema_version > 6) return;
  std::ptrdiff_t inserted = 0;
  for (const auto& def : builtin_rule_set_defs()) {
    if (find_rule_set(store.rule_sets, def.id)) continue;
    // The counter keeps added sets at the top in definition order: with A, B, C defined and only B
    // stored, the result is A, C, B. The position is computed anew each time because an insert
    // invalidates iterators.
    store.rule_sets.insert(store.rule_sets.begin() + inserted, builtin_remote_rule_set(def));
    ++inserted;
  }
  store.schema_version = 7;
}

void migrate_store_v8(StoreData& store) {
  if (store.schema_version > 7) return;
  // Matches the exact id, so sets split off from it, such as "general-rules-proxy", stay.
  remove_rule_set_by_id(store.rule_sets, k_general_id);
  store.rules.clear();
  store.schema_version = 8;
}

void migrate_builtin_remote_rule_sets(StoreData& store) {
  if (store.schema_version > 8) return;
  static constexpr std::pair<std::string_view, std::string_view> k_renames[] = {
      {"builtin-remote-geolocation-not-cn", "system-geolocation-not-cn"},
      {"builtin-remote-geoip-cn", "system-geoip-cn"},
      {"builtin-remote-geosite-cn", "system-geosite-cn"},
  };
  for (const auto& [legacy, current] : k_renames) {
    // When both ids exist the current set wins; otherwise the legacy one is renamed where it
    // stands and keeps its other settings.
    if (find_rule_set(store.rule_sets, current)) {
      remove_rule_set_by_id(store.rule_sets, legacy);
    } else if (auto* set = find_rule_set(store.rule_sets, legacy)) {
      set->id = std::string(current);
      // The cached file was named after the legacy id.
      if (set->remote) set->remote->local_path.reset();
    }
  }
  // Runs after the renames, so sets that just received a "system-" id are not handed to the user.
  // "builtin-ruleset" from the version 3 step is.
  for (auto& set : store.rule_sets) {
    if (!set.id.starts_with("builtin-")) continue;
    set.builtin = false;
    set.ownership = RuleSetOwnership::User;
  }
  store.schema_version = 9;
}

// Has no version check: a file that could not be read stays a File source and is tried again at
// the next load, while an inlined one is Text and is skipped.
void inline_file_subscription_sources(StoreData& store) {
  for (auto& subscription : store.subscriptions) {
    const auto* file = std::get_if<subscription_source::File>(&subscription.source);
    if (file == nullptr || file->path.empty() || file->path.starts_with("brevanto:")) continue;
    // A file subscription has nothing to fetch: it never updates by itself.
    subscription.auto_update = false;
    auto text = read_source_file(file->path);
    // The assignment destroys the File that `file` points into, so the pointer must not be used
    // after it.
    if (text && !text->empty()) subscription.source = subscription_source::Text{std::move(*text)};
  }
}

void migrate_store_v10(StoreData& store) {
  // Changes no data, only the number, and never lowers it.
  if (store.schema_version <= 9) store.schema_version = 10;
}

void migrate_store_v11(StoreData& store) {
  if (store.schema_version > 10) return;
  // Set before the early return, so a store whose ids need no change is marked as upgraded too.
  store.schema_version = 11;
  // One entry per node, changed or not, so that index i below fits both lists; `ids` holds only
  // the ids that differ.
  std::vector<std::string> scoped;
  scoped.reserve(store.nodes.size());
  NodeIdMap ids;
  for (const auto& stored : std::as_const(store.nodes)) {
    scoped.push_back(prefixed_node_id(stored.node, stored.subscription_id));
    if (scoped.back() != stored.node.id) ids.emplace(stored.node.id, scoped.back());
  }
  if (ids.empty()) return;
  for (std::size_t i = 0; i < store.nodes.size(); ++i) store.nodes[i].node.id = std::move(scoped[i]);
  // Other parts of the store still name nodes by their old ids and would lose them without this.
  remap_node_references(store, ids);
  append_app_log(LogLevel::Info, "storage",
                 fmt::format("v11 迁移：{} 个节点 id 已按订阅作用域重算，引用已随行重映射", ids.size()));
}

void migrate_store_v13(StoreData& store) {
  if (store.schema_version > 12) return;
  // Raised even when the secret is already on, so a user who turns it off later is not overruled
  // by this step at the next start.
  store.schema_version = 13;
  if (store.settings.api_secret_enabled) return;
  // Turns on the flag only; no secret value is made here.
  store.settings.api_secret_enabled = true;
  append_app_log(LogLevel::Info, "storage",
                 "v13 迁移：已开启 Clash API 密钥，内核控制接口不再对其他网页和本机其他用户开放");
}

// A store enters at its own version: one at 5 skips the steps up to version 5 and runs from
// version 6 on. A new step belongs after the last versioned one, with a check for the number
// before its own.
void upgrade_store(StoreData& store) {
  ensure_builtin_dns_rule_sets(store.dns);
  migrate_store_v3(store);
  repair_rule_sets(store);
  migrate_store_v4(store);
  migrate_store_v5(store);
  migrate_store_v6(store);
  add_missing_builtin_rule_sets(store);
  migrate_store_v8(store);
  migrate_builtin_remote_rule_sets(store);
  inline_file_subscription_sources(store);
  migrate_store_v10(store);
  migrate_store_v11(store);
  normalize_active_subscriptions(store);
}

}  // namespace brevanto::storage
