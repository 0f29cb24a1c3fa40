/*
 * Checks how the command line is read and what is reported when shipped resources are not found.
 * Parsing gives either the options together with the untouched argument list, or an error that
 * names the refused argument. Whether a launch is a helper launch is decided separately, by
 * run_core_helper.
 */
#include "shell/launch_options.hpp"

#include <gtest/gtest.h>

#include "shell/core_helper.hpp"
#include "shell/resource_dir.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::shell {
namespace {

TEST(ParseLaunchOptions, ReadsHeadlessAndTheBridgePort) {
  // 4510 is taken as the value of the option before it, while the link is a plain word.
  const std::vector<std::string> args = {"--headless", "--bridge-port", "4510", "clash://x"};
  auto o = parse_launch_options(args);
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->headless);
  EXPECT_EQ(o->bridge_port, 4510);
  EXPECT_EQ(o->args, args);  // a second launch hands over everything as given

  // A missing value, the two numbers just outside 1 to 65535, and a number with a letter behind
  // it.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--bridge-port"}, {"--bridge-port", "0"},
                                       {"--bridge-port", "65536"}, {"--bridge-port", "80x"}}) {
    EXPECT_FALSE(parse_launch_options(bad).has_value()) << bad.back();
  }
}

// Help and version are read wherever they stand; any other argument that
// looks like an option is refused, while links and other words pass through.
TEST(ParseLaunchOptions, ReadsHelpAndVersionAndRefusesUnknownOptions) {
  for (const char* flag : {"--help", "-h"}) {
    // Placed second, to show that the flag is found behind another option.
    const std::vector<std::string> args = {"--headless", flag};
    auto o = parse_launch_options(args);
    ASSERT_TRUE(o.has_value()) << flag;
    EXPECT_TRUE(o->help);
  }
  for (const char* flag : {"--version", "-v"}) {
    const std::vector<std::string> args = {flag};
    auto o = parse_launch_options(args);
    ASSERT_TRUE(o.has_value()) << flag;
    EXPECT_TRUE(o->version);
  }
  // A single dash is a word and not an option.
  const std::vector<std::string> plain = {"clash://install-config?url=x", "-", "word"};
  auto o = parse_launch_options(plain);
  ASSERT_TRUE(o.has_value());
  EXPECT_FALSE(o->help || o->version || o->headless);
  // Options must match exactly: neither an attached value nor capitals are accepted.
  for (std::vector<std::string> bad : {std::vector<std::string>{"--frobnicate"}, {"-x"}, {"--help=1"}, {"--HEADLESS"}}) {
    auto r = parse_launch_options(bad);
    ASSERT_FALSE(r.has_value()) << bad.back();
    EXPECT_EQ(r.error(), "unknown option: " + bad.back());
  }
}

// Every shipped file that is missing is named, and so is a missing folder
// with the two places it was looked for.
TEST(MissingResourceReports, NamesEachMissingFileOrTheMissingFolder) {
  testing::TempDir dir;
  const auto resources = dir / "share" / "brevanto" / "resources";
  // Creates the files from the program's own list, so the folder is complete whatever that list
  // holds.
  for (const auto& file : shipped_resource_files()) dir.write((std::filesystem::path("share/brevanto/resources") / file).string(), "x");
  // The path of the program is given as text; no such file is created here.
  EXPECT_TRUE(missing_resource_reports(resources, dir / "bin" / "brevanto").empty());

  std::filesystem::remove(resources / "dns" / "builtin-dns-rules.list");
  EXPECT_EQ(missing_resource_reports(resources, dir / "bin" / "brevanto"),
            std::vector<std::string>{"resource missing: " + (resources / "dns" / "builtin-dns-rules.list").string()});

  // Without a folder there is one report in place of one for each file. Both places follow from
  // the program's path: beside it, and under share one level up.
  const auto none = missing_resource_reports(std::nullopt, "/opt/b/bin/brevanto");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].find("/opt/b/bin/resources"), std::string::npos) << none[0];
  EXPECT_NE(none[0].find("/opt/b/share/brevanto/resources"), std::string::npos) << none[0];
}

TEST(RunCoreHelper, IsDecidedByTheSwitchAndNeedsThreeArguments) {
  EXPECT_FALSE(run_core_helper(std::vector<std::string>{"--headless"}).has_value());
  // Two paths after the switch are one too few, so the launch is refused with 2.
  EXPECT_EQ(run_core_helper(std::vector<std::string>{"--brevanto-core-helper", "sing-box", "config.json"}), 2);
}

}  // namespace
}  // namespace brevanto::shell
