// Lookup of a record by its `id` in a list of records (subscriptions, rule
// sets, rules, pools, chains, DNS rule sets...). Ids compare byte for byte.
#pragma once
#include <algorithm>
#include <string_view>

namespace brevanto {

// The first record of `records` whose `id` is `id`, or null.
template <class Records>
auto find_by_id(Records& records, std::string_view id) -> decltype(&*records.begin()) {
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
  return it == records.end() ? nullptr : &*it;
}

}  // namespace brevanto
