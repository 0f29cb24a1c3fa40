// What parsing a subscription text gives: the nodes made, the entries that did
// not become nodes with their reasons, and the format detected; and the short
// description of a node that a subscription row can carry. Plain records;
// JSON forms in parse_result_json.hpp.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/node.hpp"

namespace brevanto {

// Also stored, as its name, in a subscription's `format`.
enum class SubscriptionFormat : std::uint8_t {
  ClashYaml,      // Clash YAML (or its JSON spelling)
  UriList,        // share links, one per line
  Base64UriList,  // the same list, Base64-encoded
  SingboxJson,    // a sing-box configuration
  Manual,         // the node form or a custom configuration
};

inline constexpr std::size_t k_subscription_format_count = 5;

// "clash_yaml", "uri_list", "base64_uri_list", "singbox_json", "manual".
std::string_view subscription_format_name(SubscriptionFormat format);
// Exact, case-sensitive.
std::optional<SubscriptionFormat> subscription_format_from_name(std::string_view name);

// One import entry that did not become a node.
struct SkippedEntry {
  std::optional<std::string> name;  // the entry's name, when it had one
  std::string reason;

  bool operator==(const SkippedEntry&) const = default;
};

// A node an import read otherwise than its entry is written, and how.
struct ImportNote {
  std::string name;  // the node's name
  std::string note;

  bool operator==(const ImportNote&) const = default;
};

struct ParsedSubscription {
  std::vector<ProxyNode> nodes;       // in input order, with content-derived ids
  std::vector<SkippedEntry> skipped;  // in input order
  SubscriptionFormat format = SubscriptionFormat::ClashYaml;
  std::vector<ImportNote> notes;      // in input order

  bool operator==(const ParsedSubscription&) const = default;
};

// A node in a few words, for a subscription row. The texts of `transport` and
// `extra` are the builder's choice; the writers take them as given.
struct NodeSummary {
  std::string protocol;
  std::string server;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<std::string> transport;
  std::optional<std::string> extra;

  bool operator==(const NodeSummary&) const = default;
};

}  // namespace brevanto
