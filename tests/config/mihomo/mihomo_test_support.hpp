// Reading mihomo documents back in tests: every document the tests build is
// parsed again, so a writer fault shows wherever it happens.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "subscription/yaml_value.hpp"
#include "support/judged_documents.hpp"

namespace brevanto::testing {

inline yaml::Value read_back(const std::string& text) {
  auto parsed = yaml::parse_yaml(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << text;
  return parsed ? std::move(*parsed) : yaml::Value{};
}

// The text keys of a mapping, in order.
inline std::vector<std::string> keys_of(const yaml::Value& value) {
  std::vector<std::string> out;
  if (const auto* m = value.as_mapping())
    for (const auto& e : *m) out.push_back(e.key.as_string() ? *e.key.as_string() : "?");
  return out;
}

inline std::vector<std::string> texts_of(const yaml::Value* value) {
  std::vector<std::string> out;
  if (value == nullptr || value->as_sequence() == nullptr) return out;
  for (const auto& v : *value->as_sequence()) out.push_back(v.as_string() ? *v.as_string() : "<not a text>");
  return out;
}

inline yaml::Value text_value(std::string text) { return yaml::Value{std::move(text)}; }

}  // namespace brevanto::testing
