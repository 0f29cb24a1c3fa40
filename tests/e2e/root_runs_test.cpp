// The program run with root's rights where it must not run: through pkexec
// as anything but the core helper, and as root on another account's data
// folder. Either way it ends with a reason before it writes anything.
#include <pwd.h>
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

}  // namespace
}  // namespace brevanto::e2e
