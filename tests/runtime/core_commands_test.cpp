/*
 * Checks how a core's kind is told from its file name and what follows from the kind: run and
 * check arguments, environment variables and the reading of version output. The functions get
 * plain strings and paths, so no core is started and the paths need not exist.
 */
#include "runtime/core_commands.hpp"

#include <gtest/gtest.h>

namespace brevanto::runtime {
namespace {

using Args = std::vector<std::string>;

TEST(CoreKindFromExeStem, MatchesWholeStemsInAnyCase) {
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/XRAY"), CoreKind::Xray);
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/Xray.EXE"), CoreKind::Xray);
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/mihomo"), CoreKind::Mihomo);
  // The stem of "mihomo.exe.bak" is "mihomo.exe": not mihomo.
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/mihomo.exe.bak"), CoreKind::Singbox);
  // The whole stem has to match, so a suffix is enough to fall back to Singbox, as is a path with
  // no file name.
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/mihomo-alpha"), CoreKind::Singbox);
  EXPECT_EQ(core_kind_from_exe_stem("/opt/bin/"), CoreKind::Singbox);
}

TEST(CoreCommandLine, GivesEachKindsRunAndCheckArguments) {
  const std::filesystem::path config = "/data/config/active.json";
  EXPECT_EQ(core_command_line(CoreKind::Singbox, config), (Args{"run", "-c", config.string()}));
  EXPECT_EQ(core_check_command_line(CoreKind::Singbox, config), (Args{"check", "-c", config.string()}));
  EXPECT_EQ(core_command_line(CoreKind::Xray, config), (Args{"run", "-c", config.string()}));
  EXPECT_EQ(core_check_command_line(CoreKind::Xray, config), (Args{"run", "-test", "-c", config.string()}));
  // The folder after -d comes from the config path, two levels up: /data/config/active.yaml gives
  // /data, then /data/mihomo.
  EXPECT_EQ(core_command_line(CoreKind::Mihomo, "/data/config/active.yaml"),
            (Args{"-f", "/data/config/active.yaml", "-d", "/data/mihomo"}));
  EXPECT_EQ(core_check_command_line(CoreKind::Mihomo, "/data/config/active.yaml"),
            (Args{"-t", "-f", "/data/config/active.yaml", "-d", "/data/mihomo"}));
}

TEST(MihomoHomeArgs, FallsBackToARelativeFolderWithoutAGrandparent) {
  EXPECT_EQ(mihomo_home_args("active.yaml"), (Args{"-d", "mihomo"}));
  // The parent here is the root, which counts as having no parent, so the result is relative as
  // for a bare file name. With /config/active.yaml the root is the grandparent and the result is
  // /mihomo.
  EXPECT_EQ(mihomo_home_args("/active.yaml"), (Args{"-d", "mihomo"}));
  EXPECT_EQ(mihomo_home_args("config/active.yaml"), (Args{"-d", "mihomo"}));
  EXPECT_EQ(mihomo_home_args("/config/active.yaml"), (Args{"-d", "/mihomo"}));
}

TEST(ParseCoreVersion, ReadsTheFirstNonEmptyLine) {
  struct Case {
    const char* name;
    CoreKind kind;
    std::string_view output;
    std::optional<std::string> version;
  };
  // The first non-empty line decides alone; a version on a later line is not looked for. After the
  // kind's own prefix the next word is taken. Without the prefix the second word serves if it
  // looks like a number, so 2024 passes and deprecated does not. Leading v letters are dropped,
  // even two.
  const Case cases[] = {
      {"sing-box with build lines", CoreKind::Singbox,
       "sing-box version 1.11.0\n\nEnvironment: go1.23.4 linux/amd64\n", "1.11.0"},
      {"xray with a description", CoreKind::Xray, "Xray 25.1.1 (Xray, Penetrates Everything.) 0b3f3c1 (go1.23)\n",
       "25.1.1"},
      {"mihomo after blank lines, double v", CoreKind::Mihomo,
       "\r\n  \r\nMihomo Meta vv1.19.0 linux amd64 with go1.23\r\n", "1.19.0"},
      {"prefix with nothing after it", CoreKind::Singbox, "sing-box version \n1.2.3", std::nullopt},
      {"warning first, version later", CoreKind::Singbox, "WARN: deprecated flag\nsing-box version 1.11.0",
       std::nullopt},
      {"no prefix, year as second word", CoreKind::Xray, "Built 2024 by someone", "2024"},
      {"prefix test is case-sensitive", CoreKind::Xray, "xray 25.1.1", "25.1.1"},
      {"nothing at all", CoreKind::Mihomo, " \n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_core_version(c.kind, c.output), c.version);
  }
}

TEST(XrayEnvironment, NamesTheFolderForXrayOnly) {
  EXPECT_TRUE(xray_environment(CoreKind::Singbox, "/data/bin").empty());
  EXPECT_TRUE(xray_environment(CoreKind::Mihomo, "/data/bin").empty());
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(xray_environment(CoreKind::Xray, "/data/bin"),
            (Pairs{{"XRAY_LOCATION_ASSET", "/data/bin"}, {"XRAY_LOCATION_CERT", "/data/bin"}}));
}

}  // namespace
}  // namespace brevanto::runtime
