// Edits of the rule-set list that several store operations share.
#pragma once
#include <string_view>
#include <vector>

#include "domain/rule.hpp"

namespace brevanto::storage {

// The first set with the id (compared exactly), or null.
RuleSet* find_rule_set(std::vector<RuleSet>& sets, std::string_view id);
// Removes every set with the id, keeping the others' order.
void remove_rule_set_by_id(std::vector<RuleSet>& sets, std::string_view id);

}  // namespace brevanto::storage
