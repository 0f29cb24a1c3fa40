// SRS, the binary rule-set format of the sing-box core: read only, never
// written. A strict reader: the first fault ends the reading with a Chinese
// text (they reach the user) and no partial result. Pure; any thread.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace brevanto::rules {

// The inflated body may be at most this large (512 MiB).
inline constexpr std::uint64_t k_srs_max_body = 536'870'912;

// Holders of an SrsRuleSet need <nlohmann/json.hpp> for its rules.
struct SrsRuleSet {
  std::uint8_t version = 0;  // 1 to 4
  // The top-level rules in file order as headless rules in their JSON form;
  // present only when the caller asked for them.
  std::optional<std::vector<json::Value>> rules;
  // Size in rule items; for a set with AdGuard items their name total, at least 1.
  std::uint32_t rule_count = 0;
  bool has_ad_guard = false;  // some type 16 item, at any depth
};

// Reads a whole file held in memory. Without `keep_rules` no JSON is built
// and domain tries are not expanded; counts and checks are the same.
std::expected<SrsRuleSet, std::string> parse_srs(std::string_view data, bool keep_rules);

// Appends the text elements of `value`'s "ad_guard_domain" array, then those
// of each rule of its "rules" array, depth first. Non-objects add nothing.
void collect_ad_guard_domains(const json::Value& value, std::vector<std::string>& out);

// The source document {"rules": [...], "version": N}. A set with AdGuard
// items becomes a single rule holding all their lines; a set read without
// its rules gives an empty "rules".
json::Value srs_to_source_json(const SrsRuleSet& set);

}  // namespace brevanto::rules
