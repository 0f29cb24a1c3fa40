// YAML literals for tests of the YAML readers and writers.
#pragma once
#include <gtest/gtest.h>

#include <string_view>

#include "subscription/yaml_value.hpp"

namespace brevanto::testing {

// The document of a YAML literal that the test itself wrote; one that does
// not parse fails the test and reads as null.
inline yaml::Value yaml_doc(std::string_view text) {
  auto value = yaml::parse_yaml(text);
  EXPECT_TRUE(value.has_value()) << text << ": " << value.error();
  return value ? std::move(*value) : yaml::Value{};
}

}  // namespace brevanto::testing
