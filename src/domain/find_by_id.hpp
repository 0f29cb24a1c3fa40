// Lookup of a record by its `id` in a list of records (subscriptions, rule
// sets, rules, pools, chains, DNS rule sets...). Ids compare byte for byte.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>

#include "base/shared_list.hpp"

namespace brevanto {

// The first record of `records` whose `id` is `id`, or null.
template <class Records>
auto find_by_id(Records& records, std::string_view id) -> decltype(&*records.begin()) {
  auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.id == id; });
  return it == records.end() ? nullptr : &*it;
}

// The same in a shared list, for change: only the record found is made the
// list's own (reaching the others for change would copy each of them).
template <class T>
T* find_by_id(SharedList<T>& records, std::string_view id) {
  const auto& view = std::as_const(records);
  for (std::size_t i = 0; i < view.size(); ++i)
    if (view[i].id == id) return &records[i];
  return nullptr;
}

}  // namespace brevanto
