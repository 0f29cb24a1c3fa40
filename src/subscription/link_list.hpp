// Lists of share links, one per line, as subscription servers send them and
// users paste them: every line becomes a node or a skipped entry with its
// reason. Pure: text in, records out.
#pragma once
#include <expected>
#include <optional>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/parse_result.hpp"

namespace brevanto::subscription {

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
