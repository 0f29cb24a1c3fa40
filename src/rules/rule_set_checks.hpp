// Checks of rule-set files shared by downloads, the shipped sets and the
// rule listing: a source document's size and IP content, an SRS file turned
// back into a source document by the sing-box core, and small tests on one
// headless rule. Failure texts are shown to the user, so they are Chinese.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace brevanto::rules {

struct SourceRuleSetCheck {
  std::uint32_t rule_count = 0;  // rule items over all rules
  bool contains_ip = false;      // some rule matches "ip_cidr", at any depth
};

// A sing-box source document: an object whose "rules" is a non-empty array.
std::expected<SourceRuleSetCheck, std::string> check_source_rule_set_json(std::string_view bytes);

// Not an object, an object with "type", or one with nested structure (an
// object, or an array holding an array or object, under a key other than
// "invert"). An empty object is flat.
bool rule_json_is_complex(const json::Value& rule);

// An "ip_cidr" key anywhere in the value ("source_ip_cidr" does not count).
bool json_rules_contain_ip_cidr(const json::Value& value);

// `start` plus, for each member but "invert", its array length or 1.
std::uint64_t count_rule_object_items(const json::Value* rule, std::uint64_t start);

// How long the core may take to convert one file before it is killed.
inline constexpr std::chrono::milliseconds k_core_check_timeout{60'000};

// Where the core writes its conversion of `srs_file`: beside it, the stem
// followed by ".decompiled-<pid>-<nanoseconds>.json".
std::filesystem::path decompile_output_path(const std::filesystem::path& srs_file, long pid, std::int64_t nanos);

// Runs `core rule-set decompile <srs_file> -o <temporary file>` and answers
// the document the core wrote. The temporary file never outlives the call.
// Blocking: run it on the blocking pool.
std::expected<std::string, std::string> validate_srs_with_core(
    const std::filesystem::path& core, const std::filesystem::path& srs_file,
    std::chrono::milliseconds timeout = k_core_check_timeout);

}  // namespace brevanto::rules
