// Whether two JSON values are the same down to their number kinds: equality
// alone takes 0 (unsigned), 0 (signed) and 0.0 for one value, while their
// texts and their readers tell them apart.
#pragma once
#include <nlohmann/json.hpp>

namespace brevanto::testing {

inline bool identical_json(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!identical_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(), jt = b.begin(); it != a.end(); ++it, ++jt)
      if (it.key() != jt.key() || !identical_json(it.value(), jt.value())) return false;
    return true;
  }
  return a.dump() == b.dump();
}

}  // namespace brevanto::testing
