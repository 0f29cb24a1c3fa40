/*
 * Checks what the core helper accepts before it starts a core: its argument list, the data folder
 * read from a pipe, the paths it is given and the caller's uid. The paths are judged against the
 * data folder and, for executables, an optional resource folder. A refused path yields a status
 * and a reason: 4 for the executable or the configuration, 3 for the log folder. The core's own
 * arguments are then derived from the name of its executable.
 */
#include "shell/core_helper.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "support/temp_dir.hpp"

namespace brevanto::shell {
namespace {

namespace fs = std::filesystem;

// No value means an ordinary launch that the caller carries on with; 2 means the switch was there
// but the list around it was wrong, including a switch that does not come first.
TEST(CoreHelper, OnlyTheSwitchFirstWithExactlyThreePathsIsAHelperLaunch) {
  // The capitals make this a different word, so it is not taken for the switch.
  const std::vector<std::string> plain = {"--Brevanto-Core-Helper", "a", "b", "c"};
  EXPECT_EQ(run_core_helper(plain), std::nullopt);
  // Any other list is refused before anything is read or started.
  const std::vector<std::vector<std::string>> refused = {
      {"x", "--brevanto-core-helper", "a", "b"},      {"--brevanto-core-helper", "a", "b"},
      {"--brevanto-core-helper", "a", "b", "c", "d"}, {"--headless", "--brevanto-core-helper", "a", "b", "c"},
      {"a", "b", "c", "--brevanto-core-helper"},
  };
  for (const auto& args : refused) EXPECT_EQ(run_core_helper(args), 2) << args.size() << " " << args[0];
}

TEST(CoreHelper, TheDataFolderComesFromTheProgramsFirstLine) {
  // The text is written in full before reading starts, so it has to fit into the pipe's buffer.
  const auto read = [](std::string text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    // The write end is already closed, so an unfinished line meets the end of the input and need
    // not wait for the timeout. The read end stays open for the caller to close.
    auto got = read_data_dir_line(fds[0], std::chrono::seconds(1));
    ::close(fds[0]);
    return got;
  };
  // Reading ends at the first newline, and what follows is not part of the folder.
  EXPECT_EQ(read("data /home/u/.xdg/com.brevanto.proxy/\nrest"), fs::path("/home/u/.xdg/com.brevanto.proxy/"));
  // The dots are resolved in the text itself; these folders need not exist.
  EXPECT_EQ(read("data /a/b/../c\n"), fs::path("/a/c"));
  // In turn: no input, a line without its newline, a relative folder and a wrong first word.
  for (const auto* bad : {"", "data /a/b", "data relative/dir\n", "folder /a\n"}) EXPECT_FALSE(read(bad)) << bad;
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
  // The last argument allows the log folder to be created, which does not exist yet.
  auto ok = check_helper_paths(core, config, data / "logs", data, resources, true);
  ASSERT_TRUE(ok) << ok.error().reason;
  // The result is the resolved path, so the expected one has to be resolved as well.
  EXPECT_EQ(ok->exe, fs::canonical(core));
  EXPECT_EQ(ok->log_dir, fs::canonical(data / "logs"));  // created
  // A core below the resource folder is accepted in the same way as one in bin.
  auto got = check_helper_paths(shipped, config, data / "logs", data, resources, true);
  EXPECT_TRUE(got) << got.error().reason;

  struct Case {
    fs::path exe, config, log_dir;
    int status;
  };
  // Covers paths that lie outside as written, links inside the data folder that lead out of it or
  // to a file of another name, and paths that climb out through "..".
  const std::vector<Case> refused = {
      // Outside as written, wherever a link would lead: never looked up.
      {dir / "elsewhere/bin/cores/sing-box", config, data / "logs", 4},
      {"/root/.profile", config, data / "logs", 4},
      {"bin/sing-box", config, data / "logs", 4},
      {core, "config/active.json", data / "logs", 4},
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
  // The refused log folders were not created on the way, although creating was allowed.
  EXPECT_FALSE(fs::exists(dir / "logs"));
  // As root nothing is created: a missing log folder is refused.
  auto uncreated = check_helper_paths(core, config, data / "logs2", data, resources, false);
  ASSERT_FALSE(uncreated);
  EXPECT_EQ(uncreated.error().status, 3);
  // Without a resource folder only `bin` holds cores.
  auto unshipped = check_helper_paths(shipped, config, data / "logs", data, std::nullopt, true);
  // The same executable passed above, when the resource folder was given.
  ASSERT_FALSE(unshipped);
  EXPECT_EQ(unshipped.error().status, 4);
}

// The refusals of paths outside the data folder are the same whether the
// file exists or not: a root helper's answer tells nothing of root's files.
TEST(CoreHelper, ARefusalSaysNothingOfWhatExistsOutsideTheDataFolder) {
  testing::TempDir dir;
  const auto data = dir / "data";
  const auto config = dir.write("data/config/active.json", "{}");
  dir.write("outside/sing-box", "");
  const auto refusal = [&](const fs::path& exe) {
    auto got = check_helper_paths(exe, config, data / "logs", data, std::nullopt, true);
    EXPECT_FALSE(got);
    auto reason = got ? std::string() : got.error().reason;
    // The two paths differ in their text, so the path is cut out of the reason before the answers
    // are compared.
    const auto at = reason.find(exe.string());
    if (at != std::string::npos) reason.erase(at, exe.string().size());
    return reason;
  };
  // The first file exists and the second does not.
  EXPECT_EQ(refusal(dir / "outside/sing-box"), refusal(dir / "outside/no-such-file"));
}

TEST(CoreHelper, CoreArgumentsFollowTheExecutablesName) {
  EXPECT_EQ(helper_core_arguments("/d/bin/sing-box", "/d/config/active.json"),
            (std::vector<std::string>{"run", "-c", "/d/config/active.json"}));
  EXPECT_EQ(helper_core_arguments("/d/bin/xray", "/d/config/active.json"),
            (std::vector<std::string>{"run", "-c", "/d/config/active.json"}));
  // This core takes the file with -f and also needs a folder of its own, which is placed in the
  // data folder.
  EXPECT_EQ(helper_core_arguments("/d/bin/mihomo", "/d/config/active.yaml"),
            (std::vector<std::string>{"-f", "/d/config/active.yaml", "-d", "/d/mihomo"}));
  // Read through a checked descriptor: only the configuration's place changes.
  EXPECT_EQ(helper_core_arguments("/d/bin/mihomo", "/d/config/active.yaml", "/proc/self/fd/5"),
            (std::vector<std::string>{"-f", "/proc/self/fd/5", "-d", "/d/mihomo"}));
}

// pkexec writes the caller's uid in digits; anything else is not its.
TEST(CoreHelper, PkexecUidIsDigitsAlone) {
  EXPECT_EQ(acting_uid("1001", "/"), 1001u);
  // Zero is a valid uid and is not mistaken for a missing one.
  EXPECT_EQ(acting_uid("0", "/"), 0u);
  // Signs, blanks and a hexadecimal prefix are refused. So is 4294967295, the 32-bit form of -1,
  // which the system reserves for "no user", and a number too large for 32 bits.
  for (const char* bad : {" 1001", "1001 ", "+1001", "-1", "", "0x10", "4294967295", "99999999999"}) {
    auto uid = acting_uid(bad, "/");
    ASSERT_FALSE(uid) << bad;
    // The value is quoted as it came, so stray blanks can be seen in the message.
    EXPECT_EQ(uid.error(), "unreadable PKEXEC_UID \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace brevanto::shell
