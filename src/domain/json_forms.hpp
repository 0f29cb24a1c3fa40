// Shorthands for the domain's codec .cpp files: a value through its Codec as a
// JSON value, into a text writer or as a new compact text, and enumeration
// tables built from the names the records module already gives.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace brevanto::json {

template <class T>
Value value_of(const T& x) {
  return Codec<T>::to_value(x);
}

template <class T>
void write_json(TextWriter& w, const T& x) {
  Codec<T>::write(w, x);
}

template <class T>
std::string text_of(const T& x) {
  TextWriter w;
  Codec<T>::write(w, x);
  return w.take();
}

// The table of a unit enumeration whose values 0..count-1 are named by `name`
// (no aliases).
template <class E>
Enum<E> enum_from_names(std::string_view (*name)(E), std::size_t count) {
  std::vector<std::pair<std::string_view, E>> names;
  names.reserve(count);
  for (std::size_t i = 0; i < count; ++i) names.emplace_back(name(static_cast<E>(i)), static_cast<E>(i));
  return Enum<E>(std::move(names));
}

}  // namespace brevanto::json
