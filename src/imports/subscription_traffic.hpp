// What subscription servers report besides the nodes: the quota and expiry
// (in a `subscription-userinfo` style header, in a comment line near the top
// of the body, or as pseudo-nodes whose names carry the figures) and a name
// for the subscription (the `content-disposition` file name, else the URL's
// host). Pure functions of text: none fails, logs or keeps state; a text that
// carries nothing usable gives nothing. "Trim" removes Unicode white space;
// ASCII lower case changes only A to Z.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "domain/subscription.hpp"

namespace brevanto::imports {

// A response's header lines in the order received: name and raw value bytes.
using HeaderFields = std::span<const std::pair<std::string, std::string>>;

// ---------------------------------------------------------------------------
// Headers.

// One header value as text: invalid UTF-8 replaced by U+FFFD, trimmed; a
// value that trims to nothing is no value.
std::optional<std::string> header_value_text(std::string_view raw);
// Every usable value of the header `name` (ASCII case ignored), joined by "; ".
std::optional<std::string> header_values_joined(HeaderFields headers, std::string_view name);

// Quota figures from `subscription-userinfo`, `x-subscription-userinfo` or
// `subscription-user-info` (joined values, in that order), else from the
// first other header whose name contains "userinfo" and whose value reads.
std::optional<SubscriptionTraffic> read_subscription_userinfo_header(HeaderFields headers);

// "upload=…; download=…; total=…; expire=…" (";" or "," between pairs, keys
// in any case, values possibly quoted). Amounts read as integers, or as
// decimal numbers rounded and clamped into range; a value that does not read
// clears its field. Present when upload, download, total or expire is set.
std::optional<SubscriptionTraffic> parse_userinfo_text(std::string_view text);

// The same pairs in a "#" comment line among the body's first 32 lines; the
// search ends early at the line that starts the node list ("proxies",
// "port:", "mixed-port", "---"), so a large body costs only its head.
std::optional<SubscriptionTraffic> parse_subscription_userinfo(std::string_view body);

// The text after "=" of the first ";"-separated part of a content-disposition
// value whose name matches `name` (ASCII case ignored), trimmed; may be empty.
std::optional<std::string> disposition_param(std::string_view value, std::string_view name);
// The last path segment without one ".yaml", ".yml", ".txt", ".conf" or
// ".json" ending (ASCII case ignored), trimmed. May be empty.
std::string clean_subscription_file_name(std::string_view name);
// The subscription name a server suggests through `content-disposition`:
// the percent-decoded `filename*` (its character set is not looked at), else
// `filename`; cleaned as above. An empty `filename*` means no name at all.
std::optional<std::string> read_content_disposition_name(HeaderFields headers);

// The URL's host (domain names in lower case, IPv6 addresses in brackets), or
// "Subscription" when the text is not a URL with a host.
std::string subscription_name_from_url(std::string_view url);

// ---------------------------------------------------------------------------
// Information nodes and the texts they carry.

// Whether a node named `name` only announces the quota, the expiry or the
// provider's site. The figures it carries go into `traffic`, each only while
// that field is still absent, so the first node that gives a figure wins.
bool parse_info_node_name(std::string_view name, SubscriptionTraffic& traffic);

// "∞", "无限制", "无限" or "unlimited" (ASCII case ignored), trimmed.
bool is_unlimited_text(std::string_view text);
// The fixed names of information nodes ("官网", "公告", "Traffic", …) and
// names that begin with "官网", "http://" or "https://"; exact, on the trimmed name.
bool is_info_node_label(std::string_view name);

// "12.5 GB", "1,024 MB", "5 TiB", "300": bytes (units are powers of 1024),
// rounded, capped at 2^64 − 1. Unlimited texts and unknown units are nothing.
std::optional<std::uint64_t> parse_traffic_amount(std::string_view text);
// Unix seconds above 1,000,000,000 as given, or a date (2025-12-31,
// 2025/12/31, 2025.12.31 23:59) as 00:00 UTC of that day, years 1970 to 2100.
// A day the month does not have (2025-02-29, 2025-04-31) is no date.
std::optional<std::int64_t> parse_expiry_date(std::string_view text);

// ---------------------------------------------------------------------------
// Combining sources.

// Whether any of the six figures is set.
bool has_traffic_figures(const SubscriptionTraffic& traffic);
// Field by field, the first record's figure where it has one, else the
// second's; nothing when no figure results.
std::optional<SubscriptionTraffic> merge_subscription_traffic(const std::optional<SubscriptionTraffic>& first,
                                                              const std::optional<SubscriptionTraffic>& second);

}  // namespace brevanto::imports
