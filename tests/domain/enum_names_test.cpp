/*
 * Checks the lookup between enum values and names in both directions; the value's number is the
 * table index, so table and enum must share one order.
 */
#include "domain/enum_names.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

enum class Colour { Red, Green, Blue };
constexpr std::array<std::string_view, 3> k_colours = {"red", "green", "blue"};

TEST(EnumNames, NamesEachValueAndReadsOnlyExactNames) {
  EXPECT_EQ(name_in(k_colours, Colour::Blue), "blue");
  // 7 is outside the three entries, so entry 0 answers.
  EXPECT_EQ(name_in(k_colours, static_cast<Colour>(7)), "red");  // never reads past the table
  EXPECT_EQ(value_named<Colour>(k_colours, "green"), Colour::Green);
  for (std::string_view other : {"Green", " green", "", "greens"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(value_named<Colour>(k_colours, other), std::nullopt);
  }
}

}  // namespace
}  // namespace brevanto
