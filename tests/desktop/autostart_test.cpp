/*
 * Turns the login entry on and off and checks the desktop file that results, including the failure
 * when it cannot be written. Each test sets XDG_CONFIG_HOME to a temporary path before the first
 * call, so the entry of the user running the tests is left alone.
 */
#include "desktop/autostart.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

// Points the user's config folder somewhere for one test.
class ConfigHome {
 public:
  explicit ConfigHome(const std::filesystem::path& dir) { ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1); }
  // Removes the variable and does not bring back an earlier value.
  ~ConfigHome() { ::unsetenv("XDG_CONFIG_HOME"); }
};

TEST(SetAutostart, WritesAndRemovesTheLoginEntryForThisExecutable) {
  testing::TempDir dir;
  ConfigHome home(dir.path());
  const auto entry = dir / "autostart" / "BrevantoProxy.desktop";

  ASSERT_TRUE(set_autostart(true).has_value());
  // Enabling again over an existing entry must succeed as well.
  ASSERT_TRUE(set_autostart(true).has_value());
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(testing::read_file(entry).find("Exec=\"" + exe + "\"\n"), std::string::npos);

  EXPECT_TRUE(set_autostart(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_TRUE(set_autostart(false).has_value());  // nothing to remove is done too
}

TEST(SetAutostart, EnablingFailsAsACoreErrorWhenTheEntryCannotBeWritten) {
  testing::TempDir dir;
  // A plain file in place of the config folder makes it impossible to create anything below it.
  // Disabling still succeeds there, since no entry exists.
  const auto file = dir.write("not-a-folder", "x");
  ConfigHome home(file);
  auto result = set_autostart(true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, AppErrorKind::Core);
  EXPECT_TRUE(result.error().message().starts_with("core error: autostart: ")) << result.error().message();
  EXPECT_TRUE(set_autostart(false).has_value());
}

}  // namespace
}  // namespace brevanto
