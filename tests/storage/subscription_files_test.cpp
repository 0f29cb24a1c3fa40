/*
 * Checks how subscription texts and custom core configs are kept as files under a data directory,
 * with a fresh TempDir for each test that touches the disk. An id is sanitized into a file stem,
 * so writing, reading and removing meet at one file as long as they get the same directory and id.
 * The orphan sweep goes the other way: it starts from the files found and asks whether the store
 * still names them.
 */
#include "storage/subscription_files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

namespace fs = std::filesystem;

TEST(SanitizeFileStem, KeepsOnlyLettersDigitsAndHyphens) {
  EXPECT_EQ(sanitize_file_stem("a b.c/d"), "a_b_c_d");
  EXPECT_EQ(sanitize_file_stem("x-Y_9"), "x-Y_9");
  // The letter takes two bytes in UTF-8 yet gives one underscore, so replacement goes by
  // character, not by byte.
  EXPECT_EQ(sanitize_file_stem("é1"), "_1");
  // Five characters give five underscores: with no dot or slash left, such an id cannot lead out
  // of its folder.
  EXPECT_EQ(sanitize_file_stem("../.."), "_____");
  EXPECT_EQ(sanitize_file_stem(""), "profile");
}

TEST(SubscriptionFile, WritesPrivatelyAndReadsBackWhatHasContent) {
  ::brevanto::testing::TempDir dir;
  ASSERT_TRUE(write_subscription_file(dir.path(), "a b", "  vless://x  \n").has_value());
  const auto path = dir / "subscriptions" / "a_b.txt";
  EXPECT_EQ(subscription_file_path(dir.path(), "a b"), path);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_subscription_file(dir.path(), "a b"), "  vless://x  \n");

  // The empty id falls back to the stem "profile". Blank text is still written but reads back as
  // nullopt, so nullopt does not prove that the file is absent.
  ASSERT_TRUE(write_subscription_file(dir.path(), "", " \n\t").has_value());
  EXPECT_TRUE(fs::exists(dir / "subscriptions" / "profile.txt"));
  EXPECT_EQ(read_subscription_file(dir.path(), ""), std::nullopt);

  remove_subscription_file(dir.path(), "a b");
  remove_subscription_file(dir.path(), "never written");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(read_subscription_file(dir.path(), "a b"), std::nullopt);
}

// What a kill between writing a text and storing its subscription leaves:
// only texts that no stored subscription names go, and none while the store
// holds subscriptions it could not read.
TEST(OrphanSubscriptionTexts, GoUnlessAStoredSubscriptionNamesThem) {
  ::brevanto::testing::TempDir dir;
  StoreData store;
  Subscription kept;
  kept.id = "sub a";  // the file name "sub_a.txt", which "sub_a" shares
  Subscription same_stem;
  same_stem.id = "sub_a";
  store.subscriptions = {kept, same_stem};
  dir.write("subscriptions/sub_a.txt", "trojan://kept");
  dir.write("subscriptions/pasted-1.txt", "trojan://pw@example.com:443");
  dir.write("subscriptions/notes.md", "not a text of ours");
  // Both names end in .txt, but a folder and a link are not regular files, so the sweep must leave
  // them.
  fs::create_directories(dir / "subscriptions" / "folder.txt");
  fs::create_symlink(dir / "subscriptions" / "notes.md", dir / "subscriptions" / "link.txt");

  StoreData unreadable = store;
  unreadable.held_back.subscriptions = {R"({"id":"pasted-1","name":7})"};
  // This sweep has to come first: the next one deletes pasted-1.txt, which would leave nothing
  // here to show that a held-back entry stops the removal.
  remove_orphan_subscription_texts(dir.path(), unreadable);
  EXPECT_TRUE(fs::exists(dir / "subscriptions" / "pasted-1.txt"));

  remove_orphan_subscription_texts(dir.path(), store);
  EXPECT_FALSE(fs::exists(dir / "subscriptions" / "pasted-1.txt"));
  EXPECT_TRUE(fs::exists(dir / "subscriptions" / "sub_a.txt"));
  EXPECT_TRUE(fs::exists(dir / "subscriptions" / "notes.md"));
  EXPECT_TRUE(fs::is_directory(dir / "subscriptions" / "folder.txt"));
  EXPECT_TRUE(fs::is_symlink(dir / "subscriptions" / "link.txt"));

  remove_orphan_subscription_texts(dir / "missing", store);  // no folder: nothing to do
}

TEST(SubscriptionFile, ReportsAFolderThatCannotBeMade) {
  ::brevanto::testing::TempDir dir;
  // A plain file under the folder's name makes creating the folder fail whatever rights the test
  // runs with.
  dir.write("subscriptions", "a file where the folder belongs");
  auto written = write_subscription_file(dir.path(), "a", "text");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind, AppErrorKind::Io);
  EXPECT_TRUE(written.error().message().starts_with("io error: "));
}

TEST(CustomConfigFile, TakesTheExtensionOfItsCoreAndIsRemovedInEveryForm) {
  ::brevanto::testing::TempDir dir;
  auto yaml = write_config_file(dir.path(), "abc", "proxies: []\n", CustomConfigKind::Mihomo);
  auto json = write_config_file(dir.path(), "abc", "{}", CustomConfigKind::Xray);
  ASSERT_TRUE(yaml.has_value() && json.has_value());
  EXPECT_EQ(*yaml, dir / "config" / "custom-abc.yaml");
  EXPECT_EQ(*json, dir / "config" / "custom-abc.json");
  EXPECT_EQ(::brevanto::testing::read_file(*yaml), "proxies: []\n");
  EXPECT_EQ(fs::status(*json).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Removal also covers this second location, which write_config_file does not use above, so the
  // file is put there by hand.
  const auto second_place = dir.write("config/custom/abc.json", "{}");

  remove_custom_config_files(dir.path(), "abc");
  EXPECT_FALSE(fs::exists(*yaml));
  EXPECT_FALSE(fs::exists(*json));
  EXPECT_FALSE(fs::exists(second_place));
  remove_custom_config_files(dir.path(), "abc");
}

TEST(DirEntryFilters, MatchTheExtensionExactly) {
  ::brevanto::testing::TempDir dir;
  // std::filesystem treats a leading dot as part of the stem, so ".json" has no extension, while
  // "e..json" has ".json". "d.json.tmp" counts as ".tmp", and "b.JSON" fails on case.
  for (const auto* name : {"a.json", "b.JSON", "c.yaml", ".json", "json", "d.json.tmp", "e..json", "f.yaml"})
    dir.write(std::string("backup/") + name, "x");
  std::set<std::string> json;
  std::set<std::string> yaml;
  // Each find call must move the iterator past the entry it returns, or the loop would not end. A
  // directory_iterator is single-pass, hence a new one for the YAML search.
  fs::directory_iterator it(dir / "backup");
  while (auto entry = find_json_dir_entry(it)) json.insert(entry->path().filename().string());
  fs::directory_iterator again(dir / "backup");
  while (auto entry = find_yaml_dir_entry(again)) yaml.insert(entry->path().filename().string());
  EXPECT_EQ(json, (std::set<std::string>{"a.json", "e..json"}));
  EXPECT_EQ(yaml, (std::set<std::string>{"c.yaml", "f.yaml"}));
}

}  // namespace
}  // namespace brevanto::storage
