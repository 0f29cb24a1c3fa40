/*
 * Reads a text of share links in two passes: the first collects the entry lines with their
 * numbers, the second turns each into a node, a skipped entry or a node with a note. The entries
 * are views into the caller's text, so that text must stay alive until the call returns. A single
 * pasted link takes the same path and is renamed afterwards.
 */
#include "subscription/link_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "subscription/node_runs.hpp"
#include "subscription/share_link.hpp"

namespace brevanto::subscription {

namespace {

struct LinkEntry {
  std::size_t line_number = 0;
  std::string_view line;
};

}  // namespace

std::expected<ParsedSubscription, AppError> parse_share_link_list(std::string_view text, SubscriptionFormat format) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  std::vector<LinkEntry> entries;
  // The count of line feeds plus one is an upper bound on the entries; the cap keeps a text of
  // many blank lines from reserving more than can be used.
  entries.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                                        k_max_proxy_entries));
  bool too_many = false;
  for_each_link_line(text, [&](std::size_t line_number, std::string_view line) {
    // Tested before the push, so a list of exactly the limit passes and only one entry more sets
    // `too_many`.
    if (entries.size() == k_max_proxy_entries) {
      too_many = true;
      return false;
    }
    entries.push_back({line_number, line});
    return true;
  });
  if (too_many) return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));

  ParsedSubscription parsed{.format = format};
  // A link's note names its node as read; notes stay in link order.
  std::vector<std::optional<ImportNote>> notes(entries.size());
  parsed.nodes = read_nodes_side_by_side(
      entries.size(),
      [&](std::size_t i, ProxyNode& node) -> std::expected<void, std::string> {
        auto read = read_share_link(entries[i].line, node);
        if (!read) return std::unexpected(std::move(read.error()));
        assign_node_id_in_place(node);
        // Each read writes only the slot of its own index, so note order does not depend on the
        // order of the reads.
        if (*read) notes[i] = ImportNote{.name = node.name, .note = std::move(**read)};
        return {};
      },
      [&](std::size_t i, std::string reason) {
        parsed.skipped.push_back(
            SkippedEntry{.name = fmt::format("line-{}", entries[i].line_number), .reason = std::move(reason)});
      });
  for (auto& note : notes)
    if (note) parsed.notes.push_back(std::move(*note));
  if (parsed.nodes.empty()) return std::unexpected(AppError::no_proxies_found());
  return parsed;
}

std::expected<ParsedSubscription, AppError> node_from_share_uri(std::string_view uri,
                                                                std::optional<std::string_view> name) {
  uri = trim_unicode_space(uri);
  if (uri.empty()) return std::unexpected(AppError::empty_subscription());
  auto parsed = parse_share_link_list(uri, SubscriptionFormat::UriList);
  if (!parsed) return parsed;
  const auto new_name = name ? trim_unicode_space(*name) : std::string_view();
  // Nodes are counted, not lines: one good link beside skipped lines is still renamed. The id was
  // assigned under the old name, so it is assigned again after the change.
  if (!new_name.empty() && parsed->nodes.size() == 1) {
    auto& node = parsed->nodes.front();
    node.name = std::string(new_name);
    node = assign_node_id(std::move(node));
  }
  return parsed;
}

}  // namespace brevanto::subscription
