// Shorthands for the domain's codec .cpp files: a value through its Codec as a
// JSON value, into a text writer, or as a new compact text.
#pragma once
#include <string>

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

}  // namespace brevanto::json
