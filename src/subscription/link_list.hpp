// Lists of share links, one per line, as subscription servers send them and
// users paste them: every line becomes a node or a skipped entry with its
// reason. Pure: text in, records out.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "base/unicode_space.hpp"
#include "domain/app_error.hpp"
#include "domain/parse_result.hpp"

namespace brevanto::subscription {

// Calls `entry(line_number, line)` for every entry line of a link list:
// lines are numbered from 1 on the text as given (trim it first), each is
// trimmed, and blank lines and lines that begin with "#" are passed over but
// keep their numbers. `entry` answers false to stop.
template <class Entry>
void for_each_link_line(std::string_view text, Entry&& entry) {
  std::size_t line_number = 0;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = trim_unicode_space(text.substr(0, newline));
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    if (!entry(line_number, line)) return;
  }
}

// Lines are numbered from 1 on the trimmed text; blank lines and lines that
// begin with "#" are not entries but keep their numbers. A line that fails is
// skipped as "line-{n}" with the reader's message; nodes get their ids. Fails
// with EmptySubscription (blank text), TooManyProxyEntries (more than 10,000
// entries; nothing past the limit is parsed) or NoProxiesFound. `format` is
// copied into the result.
std::expected<ParsedSubscription, AppError> parse_share_link_list(std::string_view text, SubscriptionFormat format);

// One pasted share link (or several lines of them) as format uri_list. A
// non-blank `name` renames the node when exactly one results.
std::expected<ParsedSubscription, AppError> node_from_share_uri(std::string_view uri,
                                                                std::optional<std::string_view> name);

}  // namespace brevanto::subscription
