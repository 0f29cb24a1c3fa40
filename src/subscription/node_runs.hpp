// Lists of nodes read item by item, side by side: share links a line each,
// Clash entries. The outcome is the one a single pass in item order gives.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/parallel_runs.hpp"
#include "domain/node.hpp"

namespace brevanto::subscription {

// Items are read side by side in runs of about this many (an item takes a
// few microseconds).
inline constexpr std::size_t k_node_items_per_run = 512;
inline constexpr std::size_t k_most_node_runs = 8;

// Reads item i of `count` into its own place of the list with
// read(i, node) -> std::expected<void, std::string>, the items side by side,
// so that the (large) nodes are never moved while the list grows. The places
// of items that failed are closed up after: skip(i, reason) is called for
// each, in item order, on the calling thread.
template <class Read, class Skip>
std::vector<ProxyNode> read_nodes_side_by_side(std::size_t count, Read&& read, Skip&& skip) {
  std::vector<ProxyNode> nodes;
  // A list of 10,000 is about 10 MB: its pages are brought in side by side
  // before the runs fill it.
  nodes.reserve(count);
  populate_pages(nodes.data(), count * sizeof(ProxyNode));
  nodes.resize(count);
  std::vector<std::optional<std::string>> failures(count);
  const std::size_t runs = run_count(count, k_node_items_per_run, k_most_node_runs);
  for_each_run(count, runs, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      if (auto done = read(i, nodes[i]); !done) failures[i] = std::move(done.error());
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (failures[i]) {
      skip(i, std::move(*failures[i]));
      continue;
    }
    if (kept != i) nodes[kept] = std::move(nodes[i]);
    ++kept;
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(kept), nodes.end());
  return nodes;
}

}  // namespace brevanto::subscription
