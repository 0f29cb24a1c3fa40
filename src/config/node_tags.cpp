/*
 * Selects nodes by id or by keyword and returns their outbound tags or pointers to them. A
 * NodeIndex is built first from the nodes and the tags already generated, and the selections skip
 * every node whose tag is not among those. Keyword selection matches lower-cased names, which the
 * index makes on first use and keeps. The two functions that go through tags_by_latency return
 * fastest first; the others keep the order of the ids or of the nodes.
 */
#include <algorithm>

#include "config/singbox/singbox_parts.hpp"
#include "domain/node_id.hpp"
#include "domain/unicode_text.hpp"

namespace brevanto::config {

NodeIndex::NodeIndex(std::span<const ProxyNode> nodes, std::span<const std::string> generated_tags)
    : nodes_(nodes), tags_(generated_tags), lowered_(nodes.size()), lowered_ready_(nodes.size(), false) {
  // Must be filled before the node loop, which asks it whether each node's tag was generated.
  generated_.reserve(generated_tags.size());
  for (const auto& tag : generated_tags) generated_.insert(tag);
  by_id_.reserve(nodes.size());
  node_tags_.reserve(nodes.size());
  emitted_.reserve(nodes.size());
  // node_tags_ and emitted_ get one entry per node, duplicate ids included, so a position means
  // the same node in both and in nodes_.
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    by_id_.emplace(nodes[i].id, i);  // keeps the first
    node_tags_.push_back(node_tag(nodes[i]));
    emitted_.push_back(generated_.contains(node_tags_.back()));
  }
}

const ProxyNode* NodeIndex::find(std::string_view id) const {
  const auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &nodes_[it->second];
}

// Fills its cache from a const method without a lock, so threads sharing an index must
// synchronise. `position` is not checked and must be below the node count.
const std::string& NodeIndex::lowered_name(std::size_t position) const {
  if (!lowered_ready_[position]) {
    lowered_[position] = unicode_lower(nodes_[position].name);
    lowered_ready_[position] = true;
  }
  return lowered_[position];
}

// Depends on the id alone, so renaming a node leaves its tag as it was.
std::string node_tag(const ProxyNode& node) { return node_outbound_tag(node.id); }

std::uint32_t latency_sort_key(const ProxyNode& node) { return node.latency_ms.value_or(k_unmeasured_latency); }

namespace {

using Tagged = std::pair<std::uint32_t, std::string>;

// The sort is stable: (80, a), (30, b), (80, c) gives b, a, c.
std::vector<std::string> tags_by_latency(std::vector<Tagged> entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Tagged& a, const Tagged& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

// Exclusion is tested first and wins: with include "hk" and exclude "test", "hk 01" is admitted
// and "hk test" is not. An empty include list admits whatever was not excluded.
bool keywords_admit(const std::string& lowered, const PreparedKeywords& keywords) {
  for (const auto& k : keywords.exclude)
    if (lowered.find(k) != std::string::npos) return false;
  if (keywords.include.empty()) return true;
  return std::any_of(keywords.include.begin(), keywords.include.end(),
                     [&](const std::string& k) { return lowered.find(k) != std::string::npos; });
}

}  // namespace

std::vector<std::string> listed_node_tags(std::span<const std::string> node_ids, const NodeIndex& index) {
  std::vector<Tagged> entries;
  for (const auto& id : node_ids) {
    const ProxyNode* node = index.find(id);
    if (!node) continue;
    if (index.is_emitted(*node)) entries.emplace_back(latency_sort_key(*node), index.tag_of(*node));
  }
  return tags_by_latency(std::move(entries));
}

std::vector<std::string> keyword_pool_node_tags(std::span<const std::string> include,
                                                std::span<const std::string> exclude, const NodeIndex& index) {
  std::vector<Tagged> entries;
  for (const ProxyNode* node : collect_keyword_pool_nodes(index, include, exclude))
    entries.emplace_back(latency_sort_key(*node), index.tag_of(*node));
  return tags_by_latency(std::move(entries));
}

// Unlike listed_node_tags, keeps the order of the ids; an id given twice gives its tag twice.
std::vector<std::string> node_ids_to_tags(std::span<const std::string> node_ids, const NodeIndex& index) {
  std::vector<std::string> out;
  for (const auto& id : node_ids) {
    const ProxyNode* node = index.find(id);
    if (!node) continue;
    if (index.is_emitted(*node)) out.push_back(index.tag_of(*node));
  }
  return out;
}

// Falls back in steps: the named node if it was emitted, then the first generated tag, then
// "direct". An unknown id is therefore no error.
std::string resolve_node_outbound_tag(const NodeIndex& index, const std::optional<std::string>& id) {
  if (id && !index.nodes().empty()) {
    if (const ProxyNode* node = index.find(*id)) {
      if (index.is_emitted(*node)) return index.tag_of(*node);
    }
  }
  if (!index.tags().empty()) return index.tags().front();
  return "direct";
}

std::vector<const ProxyNode*> collect_keyword_pool_nodes(const NodeIndex& index, std::span<const std::string> include,
                                                         std::span<const std::string> exclude) {
  const auto keywords = prepare_pool_keywords(include, exclude);
  std::vector<const ProxyNode*> out;
  const auto nodes = index.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!index.is_emitted(nodes[i])) continue;
    if (keywords_admit(index.lowered_name(i), keywords)) out.push_back(&nodes[i]);
  }
  return out;
}

std::vector<const ProxyNode*> collect_explicit_pool_nodes(std::span<const std::string> node_ids,
                                                          const NodeIndex& index) {
  std::vector<const ProxyNode*> out;
  for (const auto& id : node_ids) {
    const ProxyNode* node = index.find(id);
    if (node && index.is_emitted(*node)) out.push_back(node);
  }
  return out;
}

// Applies the same tests as collect_keyword_pool_nodes but stops at the first match; the two must
// change together.
bool keyword_pool_selects_any(std::span<const std::string> include, std::span<const std::string> exclude,
                              const NodeIndex& index) {
  const auto keywords = prepare_pool_keywords(include, exclude);
  const auto nodes = index.nodes();
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (index.is_emitted(nodes[i]) && keywords_admit(index.lowered_name(i), keywords)) return true;
  return false;
}

// Same key and stability as tags_by_latency, so both orders agree.
void sort_nodes_by_latency(std::vector<const ProxyNode*>& nodes) {
  std::stable_sort(nodes.begin(), nodes.end(), [](const ProxyNode* a, const ProxyNode* b) {
    return latency_sort_key(*a) < latency_sort_key(*b);
  });
}

}  // namespace brevanto::config
