// Constructors of rules and rule sets: the content-derived rule id, the seven
// built-in direct rules, and new local or remote rule sets with fresh ids.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/rule.hpp"

namespace brevanto {

// 24 lower-case hex characters: the first 12 bytes of the SHA-256 of
// "type|payload|Target", with "|c<chain id>" for a chain target that names a
// chain and "|+kw"/"|-kw" for each keyword of a smart target. The payload is
// trimmed of Unicode white space; node references never count.
std::string rule_identity_digest(RuleType type, std::string_view payload, RuleTarget target,
                                 std::span<const std::string> include, std::span<const std::string> exclude,
                                 const std::optional<std::string>& chain_id);

// An enabled rule with the trimmed payload and its identity id; no node, chain
// or keywords.
Rule new_rule(RuleType type, std::string payload, RuleTarget target, std::int32_t ord);

// local, localhost, the private and loopback IPv4 ranges and cn, all direct.
std::vector<Rule> default_direct_rules();

// "<prefix>" and 20 hex characters from the SHA-256 of the untrimmed name, "|",
// the time in nanoseconds (16 bytes little-endian) and the process id (4 bytes
// little-endian): different at every call, even for the same name.
std::string fresh_record_id(std::string_view prefix, std::string_view name);

// A user set without remote source: id "rs-…", the name trimmed, enabled,
// strategy proxy, DNS strategy remote, holding `rules`.
RuleSet new_local_rule_set(std::string_view name, std::vector<Rule> rules);

// new_local_rule_set without rules, with a remote source (the URL trimmed,
// format "source", updates disabled) and the strategy and DNS strategy that
// `target` implies (smart gives the strategy filter).
RuleSet new_rule_set(std::string_view name, std::string_view url, RuleTarget target);

// The strategy a rule target gives a set: smart gives filter, the others
// their namesake.
RuleSetStrategy strategy_for_target(RuleTarget target);

}  // namespace brevanto
