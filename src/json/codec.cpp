/*
 * Flattens a JSON object into a list of its members for record readers.
 */
#include "json/codec.hpp"

namespace brevanto::json {

std::vector<Entry> entries_of(const Value& object) {
  std::vector<Entry> out;
  const auto& obj = object.get_ref<const Value::object_t&>();
  out.reserve(obj.size());
  // Entries borrow key and value from `object`, which must outlive them unchanged.
  for (const auto& [key, value] : obj) out.push_back({key, &value});
  return out;
}

}  // namespace brevanto::json
