/*
 * Runs the config writers against a temporary data directory and reads back the files, names and
 * permission bits they leave. The JSON writer dates its backup copies from the clock it is handed,
 * so a fake clock decides their names and order; that is how the tests reach same-millisecond
 * writes, pruning and times before the epoch. A refused write must leave the active config as it
 * was. The sidecar writers take no clock and make no backup.
 */
#include "runtime/config_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;

// Directory iteration has no set order, so the names are sorted before tests compare them as a
// list.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The mask drops the file type bits. If stat fails, the zeroed struct gives 0, which matches
// neither 0600 nor 0700.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(WriteActiveJson, WritesSortedPrettyJsonWithADatedPrivateCopy) {
  TempDir data;
  FakeClock clock(1'700'000'000'500);
  nlohmann::json config;
  // The keys go in as b, then a; nlohmann::json keeps object keys sorted, so the file lists a
  // first.
  config["b"] = 1;
  config["a"] = {{"secret", "s3"}};
  auto path = write_active_json(data.path(), config, clock);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(*path, data / "config/active.json");
  const std::string expected = "{\n  \"a\": {\n    \"secret\": \"s3\"\n  },\n  \"b\": 1\n}";
  EXPECT_EQ(testing::read_file(*path), expected);
  EXPECT_EQ(names_in(data / "config"), (std::vector<std::string>{"active.json", "backup"}));
  EXPECT_EQ(names_in(data / "config/backup"), (std::vector<std::string>{"1700000000500.json"}));
  EXPECT_EQ(testing::read_file(data / "config/backup/1700000000500.json"), expected);
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(data / "config/backup/1700000000500.json"), 0600u);
  EXPECT_EQ(mode_of(data / "config"), 0700u);
  EXPECT_EQ(mode_of(data / "config/backup"), 0700u);

  // A second write in the same millisecond keeps the first copy beside its own.
  config["b"] = 2;
  ASSERT_TRUE(write_active_json(data.path(), config, clock));
  // The counter goes before the extension, and '-' sorts before '.', so the second copy is listed
  // first.
  EXPECT_EQ(names_in(data / "config/backup"),
            (std::vector<std::string>{"1700000000500-1.json", "1700000000500.json"}));
  EXPECT_NE(testing::read_file(data / "config/backup/1700000000500-1.json").find("\"b\": 2"), std::string::npos);
  EXPECT_EQ(testing::read_file(data / "config/backup/1700000000500.json"), expected);
}

// The folder starts with 4 files that pruning must pass over and 1 old copy that it must count.
// The 25 writes take names ending in 000 to 024; of these 26 copies the newest 20, 005 to 024,
// stay, and 20 + 4 = 24 files.
TEST(WriteActiveJson, KeepsTheTwentyNewestCopiesOfItsKindOnly) {
  TempDir data;
  data.write("config/backup/1600000000.yaml", "y");
  data.write("config/backup/notes.txt", "n");
  data.write("config/backup/notes.json", "not a copy's name");
  data.write("config/backup/1000000000.JSON", "upper case is another extension");
  // Digits alone make this a copy's name. Its number is smaller than the millisecond names below,
  // so it goes first.
  data.write("config/backup/1699999999.json", "a copy named by the second");
  FakeClock clock(1'700'000'000'000);
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(write_active_json(data.path(), nlohmann::json{{"i", i}}, clock));
    clock.advance(std::chrono::milliseconds(1));
  }
  auto names = names_in(data / "config/backup");
  EXPECT_EQ(names.size(), 24u);
  EXPECT_EQ(names.front(), "1000000000.JSON");
  EXPECT_EQ(std::count(names.begin(), names.end(), "1699999999.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1700000000004.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1700000000005.json"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1600000000.yaml"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.txt"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "notes.json"), 1);
}

// Generations that come faster than the clock moves each keep a copy, and
// the counter orders them as numbers ("-10" after "-9").
TEST(WriteActiveJson, GenerationsWithinOneMillisecondEachKeepACopy) {
  TempDir data;
  const FakeClock clock(1'700'000'000'000);
  // The 23 copies are the plain name and -1 to -22, and pruning to 20 takes the plain name, -1 and
  // -2. A freed name must not be used again: the copy that took it would count as the oldest.
  for (int i = 0; i < 23; ++i) ASSERT_TRUE(write_active_json(data.path(), nlohmann::json{{"i", i}}, clock));
  auto names = names_in(data / "config/backup");
  ASSERT_EQ(names.size(), 20u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1700000000000.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1700000000000-2.json"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "1700000000000-3.json"), 1);
  EXPECT_EQ(testing::read_file(data / "config/backup/1700000000000-22.json"), "{\n  \"i\": 22\n}");
}

TEST(WriteActiveJson, NamesTheCopyZeroBeforeTheEpochAndRefusesInvalidText) {
  TempDir data;
  FakeClock clock(-5'000);
  // Five seconds before 1970 would give a negative number; the name is held at 0.
  ASSERT_TRUE(write_active_json(data.path(), nlohmann::json::object(), clock));
  EXPECT_TRUE(fs::exists(data / "config/backup/0.json"));

  // The byte 0xff is not valid UTF-8, so this cannot be serialized. The active file still holds
  // the {} of the first write.
  auto bad = write_active_json(data.path(), nlohmann::json{{"name", std::string("\xff")}}, clock);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppErrorKind::Config);
  EXPECT_TRUE(bad.error().text.starts_with("serialize config: "));
  EXPECT_EQ(testing::read_file(data / "config/active.json"), "{}");
}

TEST(WriteActiveJson, LeavesTheActiveFileWhenTheBackupFolderCannotBeMade) {
  TempDir data;
  data.write("config/active.json", "old");
  // A plain file in the folder's place makes creating it fail. That has to come out before the
  // active file is replaced, or the old config would be lost.
  data.write("config/backup", "a file where the folder should be");
  auto result = write_active_json(data.path(), nlohmann::json{{"new", true}}, FakeClock());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AppErrorKind::Io);
  EXPECT_EQ(testing::read_file(data / "config/active.json"), "old");
}

TEST(WriteActiveYaml, KeepsTheTextByteForByte) {
  TempDir data;
  // The second text has no final newline, and none may be added.
  for (std::string_view text : {"mixed-port: 2080\n", "mixed-port: 2080"}) {
    auto path = write_active_yaml(data.path(), text, FakeClock());
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, data / "config/active.yaml");
    EXPECT_EQ(testing::read_file(*path), text);
  }
  EXPECT_FALSE(fs::exists(data / "config/active.yaml.tmp"));
}

TEST(WriteSidecarFiles, NeverTouchTheBackupFolder) {
  TempDir data;
  auto xray = write_xray_sidecar_json(data.path(), nlohmann::json{{"outbounds", nlohmann::json::array()}});
  ASSERT_TRUE(xray);
  EXPECT_EQ(*xray, data / "config/xray-sidecar.json");
  auto mihomo = write_mihomo_sidecar_yaml(data.path(), "proxies: []\n");
  ASSERT_TRUE(mihomo);
  EXPECT_EQ(testing::read_file(*mihomo), "proxies: []\n");
  EXPECT_EQ(names_in(data / "config"), (std::vector<std::string>{"mihomo-sidecar.yaml", "xray-sidecar.json"}));
  EXPECT_EQ(mode_of(*mihomo), 0600u);
}

}  // namespace
}  // namespace brevanto::runtime

namespace brevanto::runtime {
namespace {

TEST(WriteActiveJson, MakesALooseConfigFolderPrivateAgain) {
  TempDir data;
  fs::create_directories(data / "config");
  // These bits are 0744. The folder already exists, so setting a mode at creation would not be
  // enough; the write has to tighten it.
  fs::permissions(data / "config", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(write_active_json(data.path(), nlohmann::json::object(), FakeClock()));
  EXPECT_EQ(mode_of(data / "config"), 0700u);
}

}  // namespace
}  // namespace brevanto::runtime
