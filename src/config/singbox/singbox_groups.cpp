// The group outbounds between the nodes and the route: "proxy", the smart
// selectors, the rule-set and pool selectors, and the chains with their
// diagnosis selector.
#include "config/singbox/singbox_groups.hpp"

#include "base/unicode_space.hpp"
#include "config/hop_chains.hpp"
#include "domain/rule_effect.hpp"
#include "domain/settings.hpp"

namespace brevanto::config {

namespace {

// Moves the texts in; assigning the vector would copy each one.
Json text_array(std::vector<std::string>&& texts) {
  // The elements are strings moved one at a time into an array whose storage is reserved up front,
  // so the loop does not reallocate.
  Json out = Json::array();
  out.get_ref<Json::array_t&>().reserve(texts.size());
  for (auto& t : texts) out.push_back(std::move(t));
  return out;
}

// Needs at least one member, because front() of an empty vector is undefined; callers test for
// emptiness first. The default is the first member, read before the vector is moved away, so the
// order of `members` decides which outbound is used until the user picks another.
Json selector(std::string tag, std::vector<std::string> members) {
  Json o = Json::object();
  o["default"] = members.front();
  o["outbounds"] = text_array(std::move(members));
  o["tag"] = std::move(tag);
  o["type"] = "selector";
  return o;
}

// With n = 20, an id of 25 characters gives its characters 5 to 24; an id of 20 or fewer comes
// back whole.
std::string last_chars(std::string_view id, std::size_t n) {
  return std::string(id.size() > n ? id.substr(id.size() - n) : id);
}

// The mode decides the order and so the selector's default: an explicit pool keeps the order of
// its id list, a keyword pool is ordered by latency. Nodes whose tag was not emitted drop out in
// both cases, so the result may be empty.
std::vector<std::string> pool_members(const NodePool& pool, const NodeIndex& index) {
  if (const auto* e = std::get_if<pool_mode::Explicit>(&pool.mode)) return node_ids_to_tags(e->node_ids, index);
  const auto& k = std::get<pool_mode::Keyword>(pool.mode);
  return keyword_pool_node_tags(k.include, k.exclude, index);
}

}  // namespace

// build_groups names the selector with this and build_chain refers to it by the same call, so both
// must keep using this function for a chain to find its first pool.
std::string pool_group_tag(std::string_view pool_id) { return "pool-" + last_chars(pool_id, 20); }

// `current_tag` goes in unchecked as the selector's default. sing-box refuses a default that is
// not among the members, so it has to be one of index.tags() or "direct". The urltest group
// ignores it and has no "direct" member.
Json main_proxy_group(AutoSelectMode mode, std::string_view probe_url, const std::string& current_tag,
                      const NodeIndex& index) {
  std::vector<std::string> members(index.tags().begin(), index.tags().end());
  Json o = Json::object();
  o["tag"] = "proxy";
  if (mode == AutoSelectMode::Kernel) {
    auto url = std::string(trim_unicode_space(probe_url));
    if (url.empty()) url = default_probe_url();
    o["type"] = "urltest";
    // sing-box requires the idle timeout to be no shorter than the test interval, so change the
    // two together.
    o["idle_timeout"] = "30m";
    o["interrupt_exist_connections"] = false;
    o["interval"] = "1m";
    o["outbounds"] = text_array(std::move(members));
    // Milliseconds a rival must win by before the group switches: with the current node at 120,
    // one at 80 changes nothing, while one at 60 takes over.
    o["tolerance"] = 50;
    o["url"] = std::move(url);
  } else {
    members.push_back("direct");
    o["type"] = "selector";
    o["default"] = current_tag;
    o["outbounds"] = text_array(std::move(members));
  }
  return o;
}

// Has to run before build_chains, which takes non_empty_pool_ids to learn which pool selectors
// exist. A rule, set or pool that selects no emitted node gets no selector, since a selector
// cannot be empty.
GroupStage build_groups(std::span<const Rule> effective, std::span<const RuleSet> rule_sets,
                        std::span<const NodePool> pools, const NodeIndex& index) {
  GroupStage stage;
  std::unordered_set<std::string> handled;
  for (const auto& rule : effective) {
    if (!rule.enabled || rule.target != RuleTarget::Smart || trim_unicode_space(rule.payload).empty()) continue;
    auto tag = smart_tag(rule.id);
    // Outbound tags must be unique, so the first rule with a tag settles it. The tag counts as
    // handled even when that rule then matches no node.
    if (!handled.insert(tag).second) continue;
    auto members = keyword_pool_node_tags(rule.smart_include, rule.smart_exclude, index);
    if (members.empty()) continue;
    stage.smart_rule_groups.insert(tag);
    stage.outbounds.push_back(selector(std::move(tag), std::move(members)));
  }
  for (const auto& set : rule_sets) {
    // Counts the listed ids, not the emitted ones: a set with one id needs no selector, while a
    // set with two ids of which one was emitted still gets a selector with a single member.
    const bool node_group = set.strategy == RuleSetStrategy::Node && set.node_ids.size() > 1;
    if (!set.enabled || !(node_group || set.strategy == RuleSetStrategy::Filter)) continue;
    if (rule_set_is_empty(set)) continue;
    auto members = node_group ? listed_node_tags(set.node_ids, index)
                              : keyword_pool_node_tags(set.smart_include, set.smart_exclude, index);
    if (members.empty()) continue;
    stage.outbounds.push_back(selector(smart_tag(set.id), std::move(members)));
  }
  for (const auto& pool : pools) {
    auto members = pool_members(pool, index);
    if (members.empty()) continue;
    stage.non_empty_pool_ids.insert(pool.id);
    stage.outbounds.push_back(selector(pool_group_tag(pool.id), std::move(members)));
  }
  return stage;
}

namespace {

// The previous hop is reached through the outbound that dials the server:
// for a node with a carrier (Shadowsocks over shadow-tls) that is the carrier,
// and the main object keeps its own detour to it.
void link_to_previous(NodeOutbound& copy, const std::string& previous) {
  if (!copy.auxiliary.empty())
    copy.auxiliary.back()["detour"] = previous;
  else
    copy.main["detour"] = previous;
}

struct ChainObjects {
  std::vector<Json> outbounds;
  std::vector<Json> endpoints;  // WireGuard copies: sing-box takes them only as endpoints
};

void append_copy(const ProxyNode& node, NodeOutbound&& copy, ChainObjects& out) {
  for (auto& a : copy.auxiliary) out.outbounds.push_back(std::move(a));
  (node.protocol == Protocol::WireGuard ? out.endpoints : out.outbounds).push_back(std::move(copy.main));
}

// The outbounds of one chain, or nothing when any hop cannot be built.
std::optional<std::pair<ChainObjects, std::string>> build_chain(
    const ProxyChain& chain, std::span<const NodePool> pools, const std::unordered_set<std::string>& non_empty_pools,
    const NodeIndex& index) {
  // Works in two passes. The first names each hop and rejects the chain if a node or pool is
  // absent, the second builds the objects. Everything stays in locals, so a failure halfway leaves
  // nothing of the chain in the stage.
  if (chain.hops.empty()) return std::nullopt;
  std::vector<std::string> hop_tags;
  for (std::size_t p = 0; p < chain.hops.size(); ++p) {
    const auto& hop = chain.hops[p];
    if (const auto* pool = std::get_if<chain_hop::Pool>(&hop)) {
      if (!non_empty_pools.contains(pool->pool_id)) return std::nullopt;
      // A pool as first hop can share the pool's normal selector because it dials directly.
      // Further on, the members need copies with a detour of their own, and the copy tag names the
      // selector over them.
      hop_tags.push_back(p == 0 ? pool_group_tag(pool->pool_id) : chain_copy_tag(chain.id, p));
    } else {
      const ProxyNode* node = index.find(std::get<chain_hop::Node>(hop).node_id);
      if (!node || !index.is_emitted(*node)) return std::nullopt;
      hop_tags.push_back(chain_copy_tag(chain.id, p));
    }
  }
  ChainObjects out;
  for (std::size_t p = 0; p < chain.hops.size(); ++p) {
    const auto& hop = chain.hops[p];
    if (const auto* node_hop = std::get_if<chain_hop::Node>(&hop)) {
      // The first pass has already returned for an id that the index does not find, so the pointer
      // is not null here.
      const ProxyNode& node = *index.find(node_hop->node_id);
      auto copy = singbox_outbound_for_node(node, hop_tags[p]);
      if (!copy) return std::nullopt;
      if (p > 0) link_to_previous(*copy, hop_tags[p - 1]);
      append_copy(node, std::move(*copy), out);
      continue;
    }
    if (p == 0) continue;  // the pool's own selector is the first hop
    const auto& pool_id = std::get<chain_hop::Pool>(hop).pool_id;
    const NodePool* pool = nullptr;
    for (const auto& candidate : pools)
      if (candidate.id == pool_id) {
        pool = &candidate;
        break;
      }
    if (!pool) return std::nullopt;
    std::vector<const ProxyNode*> members;
    if (const auto* e = std::get_if<pool_mode::Explicit>(&pool->mode)) {
      members = collect_explicit_pool_nodes(e->node_ids, index);
    } else {
      const auto& k = std::get<pool_mode::Keyword>(pool->mode);
      members = collect_keyword_pool_nodes(index, k.include, k.exclude);
      // The selector's default is its first member, so sorting makes the keyword node with the
      // lowest latency the default of this hop.
      sort_nodes_by_latency(members);
    }
    std::vector<std::string> copy_tags;
    for (std::size_t k = 0; k < members.size(); ++k) {
      // Members are numbered within the hop, so hop tag "X" yields "X-m0", "X-m1" and so on; the
      // selector over them keeps the plain "X".
      auto tag = hop_tags[p] + "-m" + std::to_string(k);
      auto copy = singbox_outbound_for_node(*members[k], tag);
      if (!copy) return std::nullopt;
      // p is at least 1 here, as a pool at p == 0 was passed over above. Each member gets the
      // detour, so whichever one is selected still runs through the hop before.
      link_to_previous(*copy, hop_tags[p - 1]);
      append_copy(*members[k], std::move(*copy), out);
      copy_tags.push_back(std::move(tag));
    }
    if (copy_tags.empty()) return std::nullopt;
    out.outbounds.push_back(selector(hop_tags[p], std::move(copy_tags)));
  }
  // Traffic enters at the last hop. For hops A, B the result is B's tag, and B's detour leads to
  // A, so a connection goes out to A, then B, then its destination.
  return std::pair{std::move(out), hop_tags.back()};
}

}  // namespace

ChainStage build_chains(std::span<const ProxyChain> chains, std::span<const NodePool> pools,
                        const std::unordered_set<std::string>& non_empty_pool_ids, const NodeIndex& index) {
  ChainStage stage;
  // Keeps the order in which chains were built, which the unordered map in the stage cannot; the
  // first one becomes the default of "chain-diag".
  std::vector<std::string> chain_tags;
  for (const auto& chain : chains) {
    auto built = build_chain(chain, pools, non_empty_pool_ids, index);
    if (!built) continue;
    for (auto& o : built->first.outbounds) stage.outbounds.push_back(std::move(o));
    for (auto& o : built->first.endpoints) stage.endpoints.push_back(std::move(o));
    if (stage.chain_tags.emplace(chain.id, built->second).second) chain_tags.push_back(built->second);
  }
  if (!chain_tags.empty()) {
    chain_tags.push_back("direct");
    Json diag = Json::object();
    diag["default"] = chain_tags.front();
    diag["outbounds"] = std::move(chain_tags);
    diag["tag"] = "chain-diag";
    diag["type"] = "selector";
    stage.outbounds.push_back(std::move(diag));
    stage.diag_created = true;
  }
  return stage;
}

}  // namespace brevanto::config
