// Whether a rule or a rule set can take effect in a generated configuration.
// The configuration builders skip what has no effect, and the rule-set edits
// refuse to switch on a set that has none.
#pragma once
#include "domain/rule.hpp"

namespace brevanto {

// True when the rule gives a value to a match field: it is enabled, it is not
// a geoip rule, and its payload is not blank after trimming; a domain or
// domain-suffix payload must also keep something once its leading run of "."
// and "*" is removed.
bool rule_yields_match_value(const Rule& rule);

// A set without a remote source is empty when none of its rules yields a match
// value. A set with one is empty unless its `local_path`, trimmed, names an
// existing regular file (links followed); the file is not read.
bool rule_set_is_empty(const RuleSet& set);

}  // namespace brevanto
