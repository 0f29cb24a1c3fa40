// Subscriptions: where a group of nodes comes from (a URL, a file, pasted text,
// one node, or a whole core configuration), the figures of its last import,
// its update policy and its traffic quota; with the stored form of the source
// and the two rows the UI lists. Plain records; JSON forms in
// subscription_json.hpp.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "domain/node_draft.hpp"
#include "domain/parse_result.hpp"

namespace brevanto {

// The core that runs a custom configuration unchanged.
enum class CustomConfigKind : std::uint8_t { Singbox, Mihomo, Xray };

// "singbox", "mihomo", "xray".
std::string_view custom_config_kind_name(CustomConfigKind kind);
// A core name as users and older stores write it: trimmed, ASCII case
// ignored; "singbox"/"sing-box", "mihomo"/"clash", "xray". Other texts: none.
std::optional<CustomConfigKind> parse_core_kind_text(std::string_view text);

namespace subscription_source {

struct Url {
  std::string url;
  bool operator==(const Url&) const = default;
};
struct File {
  std::string path;
  bool operator==(const File&) const = default;
};
struct Text {
  std::string content;
  bool operator==(const Text&) const = default;
};
// One node: from a share link, or (without one) from the node form.
struct Node {
  std::optional<std::string> uri;
  bool operator==(const Node&) const = default;
};
struct Custom {
  std::string content;  // the configuration as the core reads it
  CustomConfigKind kind = CustomConfigKind::Singbox;
  bool operator==(const Custom&) const = default;
};

}  // namespace subscription_source

using SubscriptionSource = std::variant<subscription_source::Url, subscription_source::File,
                                        subscription_source::Text, subscription_source::Node,
                                        subscription_source::Custom>;

// "url", "file", "text", "node" or "custom": the list row's `source_kind`.
std::string_view subscription_source_kind(const SubscriptionSource& source);

// The stored form of a source. Only url sources are stored with kind "url";
// the others with kind "file", a "brevanto:" pseudo path and their real kind
// in `profile`, so that older readers still see a file.
struct SourceWire {
  std::string kind;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::string> content;
  std::optional<std::string> uri;
  std::optional<std::string> profile;
  std::optional<std::string> config_kind;

  bool operator==(const SourceWire&) const = default;
};

// The stored form of a source. Without `with_content` the content (of a
// pasted text or a custom configuration, megabytes for a pasted list) is
// left out, for a writer that writes it from the source itself.
SourceWire source_wire_of(const SubscriptionSource& source, bool with_content = true);
// The content the stored form of a source carries, when it carries one.
const std::string* source_content(const SubscriptionSource& source);
// Decides the kind of a stored source, tolerating the spellings older
// versions wrote. Fails with "unknown subscription source kind: {kind}" for a
// kind it does not know.
std::expected<SubscriptionSource, std::string> subscription_source_from_wire(const SourceWire& wire);

// Quota figures of the last fetch; every figure may be missing.
struct SubscriptionTraffic {
  std::optional<std::uint64_t> upload;           // bytes
  std::optional<std::uint64_t> download;         // bytes
  std::optional<std::uint64_t> total;            // quota in bytes
  std::optional<std::uint64_t> quota_remaining;  // bytes
  std::optional<std::int64_t> expire;            // Unix seconds
  std::optional<std::string> expire_text;        // expiry in the subscription's own words

  bool operator==(const SubscriptionTraffic&) const = default;
};

struct Subscription {
  std::string id;  // stored nodes name it in `subscription_id`
  std::string name;
  SubscriptionSource source;
  std::int64_t last_update = 0;  // Unix seconds of the last successful import
  std::uint32_t node_count = 0;
  bool enabled = false;  // its nodes take part in the generated configuration
  std::optional<std::string> format;  // a SubscriptionFormat name, kept as stored
  std::uint32_t skipped_count = 0;
  bool via_proxy = false;  // fetch through the program's own mixed port
  bool auto_update = false;
  std::uint32_t auto_update_interval_min = 1440;  // 0 counts as 1 wherever it is used
  std::optional<SubscriptionTraffic> traffic;
  std::optional<std::string> user_agent;  // sent in place of the default one

  bool operator==(const Subscription&) const = default;
};

// A row of the subscription list. The builder fills it from a Subscription
// (interval 0 given as 1); the writer writes what it holds.
struct SubscriptionSummary {
  std::string id;
  std::string name;
  std::string source_kind;     // subscription_source_kind
  std::string source_display;  // a short description of the source
  std::optional<CustomConfigKind> custom_kind;  // custom sources only
  std::int64_t last_update = 0;
  std::uint32_t node_count = 0;
  bool enabled = false;
  std::optional<std::string> format;  // written as null when absent
  std::uint32_t skipped_count = 0;
  bool auto_update = false;
  std::uint32_t auto_update_interval_min = 1;
  std::optional<SubscriptionTraffic> traffic;
  std::optional<NodeSummary> node_summary;

  bool operator==(const SubscriptionSummary&) const = default;
};

// The editor's view of one subscription: the source's own field under the one
// key that fits its kind, the other figures as stored (interval 0 given as 1).
struct SubscriptionDetail {
  std::string id;
  std::string name;
  std::string source_kind;                      // subscription_source_kind
  std::optional<CustomConfigKind> custom_kind;  // custom sources only
  std::optional<std::string> url;               // url sources; written as null when absent
  std::optional<std::string> path;              // file sources; written as null when absent
  std::optional<std::string> content;           // the pasted text or the configuration
  std::optional<std::string> uri;               // a single node's share link
  std::optional<ManualNodeDraft> node;          // a single node's form, filled by the caller
  std::int64_t last_update = 0;
  std::uint32_t node_count = 0;
  bool enabled = false;
  std::optional<std::string> format;  // written as null when absent
  std::uint32_t skipped_count = 0;
  bool via_proxy = false;
  bool auto_update = false;
  std::uint32_t auto_update_interval_min = 1;
  std::optional<SubscriptionTraffic> traffic;
  std::optional<std::string> user_agent;

  bool operator==(const SubscriptionDetail&) const = default;
};

// A row of list_subscription_urls: a subscription whose source is a URL.
struct SubscriptionUrl {
  std::string id;
  std::string url;

  bool operator==(const SubscriptionUrl&) const = default;
};

}  // namespace brevanto
