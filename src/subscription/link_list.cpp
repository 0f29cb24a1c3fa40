#include "subscription/link_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "subscription/share_link.hpp"

namespace brevanto::subscription {

std::expected<ParsedSubscription, AppError> parse_share_link_list(std::string_view text, SubscriptionFormat format) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  ParsedSubscription parsed{.format = format};
  // A node a line at most: room for them all up front, so the list never
  // moves its (large) nodes while it grows.
  parsed.nodes.reserve(
      std::min<std::size_t>(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1,
                            k_max_proxy_entries));
  std::uint64_t entries = 0;
  bool too_many = false;
  for_each_link_line(text, [&](std::size_t line_number, std::string_view line) {
    if (++entries > k_max_proxy_entries) {
      too_many = true;
      return false;
    }
    auto& node = parsed.nodes.emplace_back();
    if (auto read = read_share_link(line, node)) {
      assign_node_id_in_place(node);
    } else {
      parsed.nodes.pop_back();
      parsed.skipped.push_back(
          SkippedEntry{.name = fmt::format("line-{}", line_number), .reason = std::move(read.error())});
    }
    return true;
  });
  if (too_many) return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));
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
