#include "subscription/link_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/huge_pages.hpp"
#include "base/parallel_runs.hpp"
#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "subscription/share_link.hpp"

namespace brevanto::subscription {

namespace {

// Links are read side by side in runs of about this many (a link takes a few
// microseconds); the outcome is the one a single pass in line order gives.
constexpr std::size_t k_links_per_run = 512;
constexpr std::size_t k_most_link_runs = 8;

struct LinkEntry {
  std::size_t line_number = 0;
  std::string_view line;
};

}  // namespace

std::expected<ParsedSubscription, AppError> parse_share_link_list(std::string_view text, SubscriptionFormat format) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  std::vector<LinkEntry> entries;
  entries.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                                        k_max_proxy_entries));
  bool too_many = false;
  for_each_link_line(text, [&](std::size_t line_number, std::string_view line) {
    if (entries.size() == k_max_proxy_entries) {
      too_many = true;
      return false;
    }
    entries.push_back({line_number, line});
    return true;
  });
  if (too_many) return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));

  // Every link is read into its own place of the list, so the (large) nodes
  // are never moved while the list grows; the places of links that failed
  // are closed up after.
  ParsedSubscription parsed{.format = format};
  // The nodes are large (a list of 10,000 is about 10 MB): their pages are
  // brought in side by side before the list is filled on this thread.
  parsed.nodes.reserve(entries.size());
  populate_pages(parsed.nodes.data(), entries.size() * sizeof(ProxyNode));
  parsed.nodes.resize(entries.size());
  std::vector<std::optional<std::string>> failures(entries.size());
  std::vector<LinkNote> notes(entries.size());
  const std::size_t runs = run_count(entries.size(), k_links_per_run, k_most_link_runs);
  for_each_run(entries.size(), runs, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto& node = parsed.nodes[i];
      if (auto read = read_share_link(entries[i].line, node)) {
        assign_node_id_in_place(node);
        notes[i] = std::move(*read);
      } else {
        failures[i] = std::move(read.error());
      }
    }
  });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (failures[i]) {
      parsed.skipped.push_back(SkippedEntry{.name = fmt::format("line-{}", entries[i].line_number),
                                            .reason = std::move(*failures[i])});
      continue;
    }
    if (notes[i]) parsed.notes.push_back(ImportNote{.name = parsed.nodes[i].name, .note = std::move(*notes[i])});
    if (kept != i) parsed.nodes[kept] = std::move(parsed.nodes[i]);
    ++kept;
  }
  parsed.nodes.erase(parsed.nodes.begin() + static_cast<std::ptrdiff_t>(kept), parsed.nodes.end());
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
  if (!new_name.empty() && parsed->nodes.size() == 1) {
    auto& node = parsed->nodes.front();
    node.name = std::string(new_name);
    node = assign_node_id(std::move(node));
  }
  return parsed;
}

}  // namespace brevanto::subscription
