// Equality of two YAML values for comparing two readers: Value's own
// equality finds a NaN unequal to itself, while two readers agree when both
// read NaN, so here NaN equals NaN. Header-only: the fuzz targets use it too.
#pragma once
#include <cmath>
#include <vector>

#include "subscription/yaml_value.hpp"

namespace brevanto::testing {

inline bool same_yaml(const yaml::Value& a, const yaml::Value& b);

inline bool same_yaml(const std::vector<yaml::Value>& a, const std::vector<yaml::Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!same_yaml(a[i], b[i])) return false;
  return true;
}

inline bool same_yaml(const yaml::Value& a, const yaml::Value& b) {
  if (a.data.index() != b.data.index()) return false;
  if (const auto* x = a.as_float()) {
    const double y = *b.as_float();
    return (std::isnan(*x) && std::isnan(y)) || *x == y;
  }
  if (const auto* x = a.as_sequence()) return same_yaml(*x, *b.as_sequence());
  if (const auto* x = a.as_mapping()) {
    const auto& y = *b.as_mapping();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i)
      if (!same_yaml((*x)[i].key, y[i].key) || !same_yaml((*x)[i].value, y[i].value)) return false;
    return true;
  }
  if (const auto* x = a.as_tagged()) return x->tag == b.as_tagged()->tag && same_yaml(*x->value, *b.as_tagged()->value);
  return a == b;
}

}  // namespace brevanto::testing
