// The program run with root's rights where it must not run: through pkexec
// as anything but the core helper, and as root on another account's data
// folder. Either way it ends with a reason before it writes anything.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::vector<fs::path> entries_below(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) out.push_back(entry.path());
  return out;
}

TEST_F(ProgramTest, UnderPkexecOnlyTheHelperRuns) {
  if (::geteuid() != 0) GTEST_SKIP() << "pkexec leaves its program root";
  extra_env = {{"PKEXEC_UID", std::to_string(::getuid() == 0 ? 65534 : ::getuid())}};
  const auto [status, out] = testing::run_program(launch({"--headless"}));
  EXPECT_EQ(status, 1);
  EXPECT_TRUE(out.empty()) << out;  // no bridge address, no secret
  EXPECT_NE(logs().find("refused to run as root through pkexec: only the TUN core helper runs elevated"),
            std::string::npos)
      << logs();
  EXPECT_TRUE(entries_below(root / "data").empty());
}

// `sudo -E brevanto`: root with the user's HOME finds the user's folder.
TEST_F(ProgramTest, AsRootOnAnotherAccountsDataFolderItEndsBeforeWritingThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no other account";
  const auto data = root / "data";
  // An existing folder of the account's, and one still to be made in a
  // folder of its own.
  for (const auto& folder : {data, root / "theirs" / "data"}) {
    SCOPED_TRACE(folder.string());
    fs::create_directories(folder);
    const auto owned = folder == data ? data : folder.parent_path();
    if (owned != data) fs::remove(folder);
    ASSERT_EQ(::chown(owned.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const auto before = entries_below(owned);
    const auto [status, out] = testing::run_program(launch({"--headless"}, folder));
    EXPECT_EQ(status, 1);
    EXPECT_TRUE(out.empty()) << out;
    EXPECT_NE(logs().find("the data folder " + folder.string() + " belongs to nobody (uid " +
                          std::to_string(nobody->pw_uid) + "); run Brevanto as its owner"),
              std::string::npos)
        << logs();
    EXPECT_EQ(entries_below(owned), before);
  }
}

// What such a root run left behind meets the owner's next start: the start
// names the file and how to give the folder back, in the desktop's language.
TEST_F(ProgramTest, ARootOwnedFileInTheUsersFolderIsNamedWithHowToGetItBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of root's";
  const passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no account to run as";
  const auto data = root / "data";
  for (const auto& [lang, told] :
       {std::pair{"en_US.UTF-8", std::string(" belongs to root (uid 0), not to you; give the data folder back with `")},
        std::pair{"C.UTF-8", std::string(" 属于 root (uid 0)，不属于当前用户；请运行 `")}}) {
    SCOPED_TRACE(lang);
    auto l = launch({"--headless"});
    for (auto& [name, value] : l.env)
      if (name == "LANG") value = lang;
    // The account's own folders, with root's store among them.
    fs::create_directories(data / "data");
    for (const auto& entry : fs::recursive_directory_iterator(root))
      ASSERT_EQ(::lchown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chown(root.c_str(), nobody->pw_uid, nobody->pw_gid);
    const auto store = data / "data" / "store.json";
    fs::remove(store);
    { std::ofstream(store) << "{}"; }
    ::chmod(store.c_str(), 0600);
    l.args = {"--reuid=" + std::to_string(nobody->pw_uid), "--regid=" + std::to_string(nobody->pw_gid),
              "--clear-groups", "--", l.program.string(), "--headless"};
    l.program = "/usr/bin/setpriv";
    const auto [status, out] = testing::run_program(l);
    EXPECT_EQ(status, 1) << logs();
    EXPECT_NE(logs().find(store.string() + told + "sudo chown -R nobody: " + data.string() + "`"), std::string::npos)
        << logs();
    EXPECT_EQ(testing::read_file(store), "{}");
  }
}

}  // namespace
}  // namespace brevanto::e2e
