#include "shell/core_helper.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace brevanto::shell {
namespace {

namespace fs = std::filesystem;

TEST(CoreHelper, SwitchIsExactAndNeedsThreePaths) {
  const std::vector<std::string> plain = {"brevanto", "--Brevanto-Core-Helper", "a", "b", "c"};
  EXPECT_EQ(run_core_helper(plain), std::nullopt);
  const std::vector<std::string> short_of_one = {"brevanto", "x", "--brevanto-core-helper", "a", "b"};
  EXPECT_EQ(run_core_helper(short_of_one), 2);
}

TEST(CoreHelper, PathsOutsideTheUsersDataOrCoresOfOtherNamesAreRefused) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto config = dir.write("data/config/active.json", "{}");
  const auto core = dir.write("data/bin/sing-box", "");
  const auto shipped = dir.write("resources/bin/linux-amd64/mihomo", "");
  const auto elsewhere = dir.write("elsewhere/sing-box", "");
  fs::create_symlink(elsewhere, dir / "data/bin/mihomo-link");  // in bin, really elsewhere
  fs::create_directories(dir / "elsewhere/bin");
  fs::create_symlink(dir / "data/bin", dir / "elsewhere/bin/cores");  // outside, really bin
  const auto other = dir.write("data/bin/bash", "");
  fs::create_symlink(other, dir / "data/bin/xray");                    // named xray, really bash
  fs::create_symlink(dir.write("secret.json", "{}"), dir / "data/config/link.json");  // leads outside
  dir.write("outside.json", "{}");

  const std::optional<fs::path> resources = dir / "resources";
  auto ok = check_helper_paths(core, config, data / "logs", data, resources, true);
  ASSERT_TRUE(ok) << ok.error().reason;
  EXPECT_EQ(ok->exe, fs::canonical(core));
  EXPECT_EQ(ok->log_dir, fs::canonical(data / "logs"));  // created
  // A shipped core, and a core reached through a link to `bin`.
  for (const auto& accepted : {shipped, dir / "elsewhere/bin/cores/sing-box"}) {
    auto got = check_helper_paths(accepted, config, data / "logs", data, resources, true);
    EXPECT_TRUE(got) << accepted << ": " << got.error().reason;
  }

  struct Case {
    fs::path exe, config, log_dir;
    int status;
  };
  const std::vector<Case> refused = {
      {other, config, data / "logs", 4},
      {dir / "data/bin/xray", config, data / "logs", 4},
      {dir / "data/bin/mihomo", config, data / "logs", 4},  // missing
      {elsewhere, config, data / "logs", 4},
      {dir / "data/bin/mihomo-link", config, data / "logs", 4},
      {core, dir / "outside.json", data / "logs", 4},
      {core, dir / "data/config/link.json", data / "logs", 4},
      {core, data / "config/../../outside.json", data / "logs", 4},
      {core, config, dir / "logs", 3},
      {core, config, data / "../logs", 3},
  };
  for (const auto& c : refused) {
    auto got = check_helper_paths(c.exe, c.config, c.log_dir, data, resources, true);
    ASSERT_FALSE(got) << c.exe << " " << c.config << " " << c.log_dir;
    EXPECT_EQ(got.error().status, c.status) << got.error().reason;
  }
  EXPECT_FALSE(fs::exists(dir / "logs"));
  // As root nothing is created: a missing log folder is refused.
  auto uncreated = check_helper_paths(core, config, data / "logs2", data, resources, false);
  ASSERT_FALSE(uncreated);
  EXPECT_EQ(uncreated.error().status, 3);
  // Without a resource folder only `bin` holds cores.
  auto unshipped = check_helper_paths(shipped, config, data / "logs", data, std::nullopt, true);
  ASSERT_FALSE(unshipped);
  EXPECT_EQ(unshipped.error().status, 4);
}

TEST(CoreHelper, TheInvokingUsersDataDirectoryFollowsTheirHomeOrThePortableFolder) {
  testing::TempDir dir;
  const auto program = dir.write("app/brevanto", "");
  const passwd* me = ::getpwuid(::getuid());
  ASSERT_TRUE(me && me->pw_dir);
  EXPECT_EQ(user_data_dir(::getuid(), program), fs::path(me->pw_dir) / ".local/share/com.brevanto.proxy");
  dir.write("app/portable.flag", "");
  EXPECT_EQ(user_data_dir(::getuid(), program), dir / "app");
}

TEST(CoreHelper, CoreArgumentsFollowTheExecutablesName) {
  EXPECT_EQ(helper_core_arguments("/d/bin/sing-box", "/d/config/active.json"),
            (std::vector<std::string>{"run", "-c", "/d/config/active.json"}));
  EXPECT_EQ(helper_core_arguments("/d/bin/xray", "/d/config/active.json"),
            (std::vector<std::string>{"run", "-c", "/d/config/active.json"}));
  EXPECT_EQ(helper_core_arguments("/d/bin/mihomo", "/d/config/active.yaml"),
            (std::vector<std::string>{"-f", "/d/config/active.yaml", "-d", "/d/mihomo"}));
}

}  // namespace
}  // namespace brevanto::shell
