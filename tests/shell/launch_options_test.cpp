#include "shell/launch_options.hpp"

#include <gtest/gtest.h>

#include "shell/core_helper.hpp"

namespace brevanto::shell {
namespace {

TEST(ParseLaunchOptions, ReadsHeadlessAndTheBridgePort) {
  const std::vector<std::string> args = {"--headless", "--bridge-port", "4510", "clash://x"};
  auto o = parse_launch_options(args);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->bridge_port, 4510);
  EXPECT_EQ(o->args, args);  // a second launch hands over everything as given

  for (std::vector<std::string> bad : {std::vector<std::string>{"--bridge-port"}, {"--bridge-port", "0"},
                                       {"--bridge-port", "65536"}, {"--bridge-port", "80x"}}) {
    EXPECT_FALSE(parse_launch_options(bad).has_value()) << bad.back();
  }
}

TEST(RunCoreHelper, IsDecidedByTheSwitchAndNeedsThreeArguments) {
  EXPECT_FALSE(run_core_helper(std::vector<std::string>{"--headless"}).has_value());
  EXPECT_EQ(run_core_helper(std::vector<std::string>{"--brevanto-core-helper", "sing-box", "config.json"}), 2);
}

}  // namespace
}  // namespace brevanto::shell
