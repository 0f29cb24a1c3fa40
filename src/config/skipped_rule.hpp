// A routing rule that a generated configuration leaves out, and why: what
// the start answer and the proxy status tell the user beside the log line.
#pragma once
#include <string>

namespace brevanto::config {

struct SkippedRule {
  enum class Kind { Rule, RuleSet };
  Kind kind = Kind::Rule;
  std::string name;    // the rule's payload, or the rule set's name
  std::string reason;  // why its target could not be built

  bool operator==(const SkippedRule&) const = default;
};

}  // namespace brevanto::config
