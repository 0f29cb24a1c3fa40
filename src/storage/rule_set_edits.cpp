#include "storage/rule_set_edits.hpp"

#include <algorithm>

namespace brevanto::storage {

RuleSet* find_rule_set(std::vector<RuleSet>& sets, std::string_view id) {
  auto it = std::find_if(sets.begin(), sets.end(), [&](const RuleSet& s) { return s.id == id; });
  return it == sets.end() ? nullptr : &*it;
}

void remove_rule_set_by_id(std::vector<RuleSet>& sets, std::string_view id) {
  std::erase_if(sets, [&](const RuleSet& s) { return s.id == id; });
}

}  // namespace brevanto::storage
