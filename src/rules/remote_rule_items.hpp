// The page-by-page listing of a cached remote rule set: its rules split into
// rule items (one per value of a flat rule, one per complex rule), filtered
// by a search text, each described by a kind, a one-line summary and its JSON.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "rules/remote_rule_set.hpp"

namespace brevanto::rules {

inline constexpr std::uint32_t k_max_rule_items_page = 100;
inline constexpr std::size_t k_max_raw_chars = 4000;

struct RemoteRuleItem {
  std::uint32_t index = 0;  // 1-based place in the unfiltered item list
  std::string kind;         // the match field, a rule's type in capitals, or "UNKNOWN"
  std::string summary;
  std::string raw;  // the item's JSON, two-space indent, at most 4000 characters
  bool raw_truncated = false;
  bool complex = false;  // a whole rule rather than one value
};

struct RemoteRuleItemsPage {
  std::uint32_t total = 0;   // items matching the search
  std::uint32_t offset = 0;  // as asked
  std::uint32_t limit = 0;   // in force: 1 to 100
  std::vector<RemoteRuleItem> items;
};

// {"total", "offset", "limit", "items": [{"index", "kind", "summary", "raw",
// "raw_truncated", "complex"}]} in this key order.
std::string remote_rule_items_page_json(const RemoteRuleItemsPage& page);

// The short text of a value in summaries and searches: texts bare, the first
// five array elements, "{N 个字段}" for objects, JSON text otherwise.
std::string json_value_display(const json::Value& value);

// One page of the items of a source document.
std::expected<RemoteRuleItemsPage, std::string> remote_rule_items_from_json(std::string_view bytes,
                                                                            std::uint32_t offset,
                                                                            std::uint32_t limit,
                                                                            std::string_view query);

struct RemoteRuleItemsRequest {
  std::string id;
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  std::optional<std::string> query;  // none counts as empty
};

// Reads the set's cached file (only inside the cache folder, whatever its
// record says), in its recorded format, and answers one page. A listing of
// the whole set also stores the item count on the set when it changed.
// Blocking: run it on the blocking pool.
std::expected<RemoteRuleItemsPage, std::string> list_remote_rule_items(const RemoteRuleSetEnv& env,
                                                                       const RemoteRuleItemsRequest& request);

}  // namespace brevanto::rules
