/*
 * Checks that typed reads of a JSON argument object tell a missing key, a null and a value of the
 * wrong type apart, down to the exact error text.
 */
#include "commands/args.hpp"

#include <gtest/gtest.h>

namespace brevanto::commands {
namespace {

TEST(CommandArgs, ReadsByKeyWithTheDispatchersTexts) {
  auto args = *json::parse_json(R"({"enableSystemProxy": "yes", "count": 3, "none": null})");
  EXPECT_EQ(required_arg<std::uint32_t>(args, "list_nodes_page", "count").value(), 3u);
  EXPECT_EQ(required_arg<bool>(args, "start_proxy", "missing").error(),
            "command start_proxy missing required key missing");
  EXPECT_EQ(optional_arg<bool>(args, "start_proxy", "enableSystemProxy").error(),
            "invalid args `enableSystemProxy` for command `start_proxy`: invalid type: string \"yes\", expected a boolean");
  // Null counts as not given for an optional argument. For a required one, below, it is a type
  // error, not a missing key.
  EXPECT_FALSE(optional_arg<bool>(args, "start_proxy", "none").value().has_value());
  EXPECT_EQ(required_arg<bool>(args, "start_proxy", "none").error(),
            "invalid args `none` for command `start_proxy`: invalid type: null, expected a boolean");
  EXPECT_FALSE(optional_arg<bool>(args, "start_proxy", "absent").value().has_value());
}

}  // namespace
}  // namespace brevanto::commands
