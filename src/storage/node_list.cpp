#include "storage/node_list.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "domain/node_delegation.hpp"
#include "domain/node_id.hpp"
#include "domain/node_json.hpp"
#include "domain/unicode_text.hpp"
#include "json/text_writer.hpp"

namespace brevanto::storage {
namespace {

bool listable(const StoredNode& stored, const StoreData& store, const NodeListInputs& inputs) {
  if (!inputs.enabled_subscription_ids.contains(stored.subscription_id)) return false;
  return !unsupported_reason(inputs.main_core, stored.node) || node_delegated_to_sidecar(store.settings, stored.node);
}

bool contains_lowered(std::string_view text, std::string_view query) {
  return unicode_lower(text).find(query) != std::string::npos;
}

template <class Keep>
std::vector<NodeView> collect(const StoreData& store, const NodeListInputs& inputs, Keep keep) {
  std::vector<NodeView> rows;
  for (const auto& stored : store.nodes) {
    if (!listable(stored, store, inputs) || !keep(stored)) continue;
    rows.push_back(build_node_row(stored, inputs, store.favorite_nodes));
  }
  return rows;
}

// Moves the rows into the order of `order` (positions into `rows`).
void apply_order(std::vector<NodeView>& rows, const std::vector<std::size_t>& order) {
  std::vector<NodeView> sorted;
  sorted.reserve(rows.size());
  for (const auto i : order) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
}

int latency_group(const NodeView& row) {
  if (row.node.latency_ms) return 0;
  return row.node.latency_at ? 1 : 2;
}

}  // namespace

NodeListInputs node_list_inputs(const StoreData& store) {
  NodeListInputs inputs;
  inputs.subscription_names.reserve(store.subscriptions.size());
  for (const auto& s : store.subscriptions) {
    inputs.subscription_names.insert_or_assign(s.id, s.name);
    if (s.enabled) inputs.enabled_subscription_ids.insert(s.id);
  }
  inputs.main_core = parse_core_kind(store.settings.core_type);
  return inputs;
}

std::string node_search_query(const std::optional<std::string>& text) {
  if (!text) return {};
  return unicode_lower(trim_unicode_space(*text));
}

bool node_matches_query(std::string_view query, const NodeListInputs& inputs, const StoredNode& stored) {
  if (query.empty()) return true;
  const auto& node = stored.node;
  if (contains_lowered(node.name, query) || contains_lowered(node.server, query) ||
      protocol_name(node.protocol).find(query) != std::string_view::npos)
    return true;
  const auto it = inputs.subscription_names.find(stored.subscription_id);
  return it != inputs.subscription_names.end() && contains_lowered(it->second, query);
}

NodeView build_node_row(const StoredNode& stored, const NodeListInputs& inputs,
                        const std::set<std::string>& favorite_nodes) {
  NodeView row{.node = stored.node,
               .latency_method = stored.latency_method,
               .subscription_id = stored.subscription_id,
               .favorite = favorite_nodes.contains(stored.node.id)};
  row.node.raw.reset();
  row.node.server_dns.reset();
  if (const auto it = inputs.subscription_names.find(stored.subscription_id); it != inputs.subscription_names.end())
    row.subscription_name = it->second;
  return row;
}

std::vector<NodeView> collect_node_rows(const StoreData& store, const NodeListInputs& inputs) {
  return collect(store, inputs, [](const StoredNode&) { return true; });
}

std::vector<NodeView> collect_node_rows_filtered(const StoreData& store, const NodeListInputs& inputs,
                                                 std::string_view query) {
  return collect(store, inputs,
                 [&](const StoredNode& stored) { return node_matches_query(query, inputs, stored); });
}

void sort_node_list(std::vector<NodeView>& rows, const std::optional<std::string>& sort_mode) {
  if (!sort_mode || rows.size() < 2) return;
  if (*sort_mode == "name") {
    // Each name is lowered once: the sort compares cached keys, not rows.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) keys.emplace_back(unicode_lower(rows[i].node.name), i);
    std::sort(keys.begin(), keys.end());
    std::vector<std::size_t> order;
    order.reserve(keys.size());
    for (const auto& k : keys) order.push_back(k.second);
    apply_order(rows, order);
  } else if (*sort_mode == "latency") {
    std::stable_sort(rows.begin(), rows.end(), [](const NodeView& a, const NodeView& b) {
      const auto ka = std::tuple(latency_group(a), a.node.latency_ms.value_or(0));
      const auto kb = std::tuple(latency_group(b), b.node.latency_ms.value_or(0));
      if (ka != kb) return ka < kb;
      // Names are lowered only for rows that tie on group and latency.
      return unicode_lower(a.node.name) < unicode_lower(b.node.name);
    });
  }
}

NodeListPage cut_node_page(std::vector<NodeView> rows, std::optional<std::uint64_t> offset,
                           std::optional<std::uint64_t> limit) {
  NodeListPage page;
  page.total = rows.size();
  page.offset = std::min(offset.value_or(0), page.total);
  const std::uint64_t take = std::min(std::max<std::uint64_t>(limit.value_or(k_default_page_limit), 1),
                                      k_max_page_limit);
  const std::uint64_t end = page.offset + std::min(take, page.total - page.offset);
  page.nodes.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(page.offset)),
                    std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
  return page;
}

std::unordered_map<std::string, std::string> short_id_name_map(const StoreData& store) {
  std::unordered_map<std::string, std::string> names;
  names.reserve(store.nodes.size());
  for (const auto& stored : store.nodes) {
    const auto& id = stored.node.id;
    names.insert_or_assign(id.substr(0, std::min(id.size(), k_node_id_prefix_length)), stored.node.name);
  }
  return names;
}

namespace {

void write_row(json::TextWriter& w, const NodeView& row) {
  w.begin_object();
  serialize_proxy_node_fields_json(w, row.node);
  w.key("latency_method");
  if (row.latency_method) {
    w.string(*row.latency_method);
  } else {
    w.null();
  }
  w.key("subscription_id");
  w.string(row.subscription_id);
  w.key("subscription_name");
  w.string(row.subscription_name);
  w.key("favorite");
  w.boolean(row.favorite);
  w.end_object();
}

void write_rows(json::TextWriter& w, const std::vector<NodeView>& rows) {
  w.begin_array();
  for (const auto& row : rows) write_row(w, row);
  w.end_array();
}

}  // namespace

std::string node_view_to_json(const NodeView& row) {
  json::TextWriter w;
  write_row(w, row);
  return w.take();
}

std::string node_view_list_to_json(const std::vector<NodeView>& rows) {
  json::TextWriter w;
  write_rows(w, rows);
  return w.take();
}

std::string node_list_page_to_json(const NodeListPage& page) {
  json::TextWriter w;
  w.begin_object();
  w.key("nodes");
  write_rows(w, page.nodes);
  w.key("total");
  w.unsigned_int(page.total);
  w.key("offset");
  w.unsigned_int(page.offset);
  w.end_object();
  return w.take();
}

}  // namespace brevanto::storage
