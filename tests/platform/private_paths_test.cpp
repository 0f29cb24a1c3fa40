#include "platform/private_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;

TEST(NotPrivateTo, EveryFolderDownFromTheRootMustBeTheAccountsOrRootsAlone) {
  testing::TempDir dir;
  const uid_t me = ::geteuid();
  const auto base = fs::canonical(dir.path());
  fs::create_directories(base / "data/bin");
  const auto core = dir.write("data/bin/sing-box", "");
  EXPECT_EQ(not_private_to(core, me), std::nullopt);
  // /tmp itself is writable by all, and sticky: no one else may rename the
  // folder made in it.
  if (me == 0) EXPECT_EQ(not_private_to(base, me), std::nullopt);

  struct Case {
    std::string_view name;
    fs::path path;
    std::string problem;
  };
  fs::create_directories(base / "open/data");
  ::chmod((base / "open").c_str(), 0777);
  fs::create_directories(base / "sticky-own/data");
  ::chmod((base / "sticky-own").c_str(), 01777);
  fs::create_symlink(base / "data", base / "linked");
  fs::create_symlink("open", base / "open-link");
  // A link is followed and judged where it leads; ".." goes up from there.
  const auto opened = open_private(base / "linked/bin/../bin/sing-box", me);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->path, core);
  EXPECT_TRUE(opened->is_regular);
  EXPECT_EQ(not_private_to(base / "data/../data", me), std::nullopt);
  const auto writable_core = dir.write("data/bin/xray", "");
  ::chmod(writable_core.c_str(), 0666);
  std::vector<Case> cases = {
      {"a folder anyone may write", base / "open/data", (base / "open").string() + " is writable by every user"},
      {"a file anyone may write", writable_core, writable_core.string() + " is writable by every user"},
      {"a link to a folder anyone may write", base / "open-link/data", (base / "open").string() + " is writable by every user"},
      {"a relative path", "data/bin", "data/bin is not an absolute path"},
  };
  // Sticky counts only for root's folders: another account's is its own
  // business, not this one's.
  if (me != 0)
    cases.push_back({"a sticky folder of the account's", base / "sticky-own/data", " is writable by every user"});
  if (me == 0) {
    fs::create_directories(base / "theirs/data");
    ASSERT_EQ(::chown((base / "theirs").c_str(), 54321, 54321), 0);
    cases.push_back(
        {"a folder of another account", base / "theirs/data", (base / "theirs").string() + " belongs to uid 54321"});
    // A group that is not the account's own (named after it, no one else in it).
    fs::create_directories(base / "shared/data");
    ASSERT_EQ(::chown((base / "shared").c_str(), 0, 54321), 0);
    ::chmod((base / "shared").c_str(), 0775);
    cases.push_back({"a folder another group may write", base / "shared/data",
                     (base / "shared").string() + " is writable by its group gid 54321"});
  }
  for (const auto& c : cases) {
    const auto problem = not_private_to(c.path, me);
    ASSERT_TRUE(problem) << c.name;
    EXPECT_NE(problem->find(c.problem), std::string::npos) << c.name << ": " << *problem;
  }
  // The same folders are another account's private ground only if it owns them.
  if (me == 0) EXPECT_EQ(not_private_to(base / "theirs/data", 54321), std::nullopt);
}

}  // namespace
}  // namespace brevanto::platform
