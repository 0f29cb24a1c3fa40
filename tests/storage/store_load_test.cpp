/*
 * Runs load_app_store on real files in temporary directories and checks three results of each
 * load: the StoreData or error returned, the files left under data/, and the messages captured
 * from the log. A test writes store.json, a backup or older corrupt copies, loads, and then reads
 * the folder back. The captured log is shared by the whole process, so the fixture clears it
 * before each test, and tests that load twice and look at the later messages clear it in between.
 * Table tests make a new TempDir per case, because one load's files would change what the next one
 * finds.
 */
#include "storage/store_load.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "storage/store_file.hpp"
#include "storage/store_persist.hpp"
#include "support/json_read.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

namespace fs = std::filesystem;
using testing::app_log_messages;
using testing::ids_of;
using testing::read_file;
using testing::TempDir;

// A readable store file at `version` with the given subscriptions.
std::string store_text(std::uint32_t version, std::vector<std::string> subscription_ids) {
  // Goes through store_file_text, the writer that saved files are also compared with. Equal
  // arguments give equal bytes, so a test can call this again for the expected text instead of
  // keeping the first result.
  StoreData data;
  data.schema_version = version;
  for (auto& id : subscription_ids) data.subscriptions.push_back(testing::url_subscription(std::move(id)));
  return *store_file_text(data);
}

// Directory iteration has no defined order, so the names are sorted to make results comparable.
// The order is by text and says nothing about which copy is newer.
std::vector<std::string> corrupt_copy_names(const TempDir& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir / "data")) {
    auto name = entry.path().filename().string();
    if (name.starts_with("store.corrupt-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// GoogleTest builds a new fixture object for each test, so dir_ starts out fresh every time; the
// captured log does not and has to be cleared by hand.
class StoreLoad : public ::testing::Test {
 protected:
  void SetUp() override { testing::clear_app_log(); }

  // Can be called more than once in a test: a second call sees the files the first one left, as a
  // restart of the program would.
  std::expected<StoreData, AppError> load() { return load_app_store(dir_.path()); }
  fs::path data(std::string_view name) const { return dir_ / "data" / name; }
  std::vector<std::string> warnings() const { return app_log_messages("storage", LogLevel::Warn); }

  TempDir dir_;
};

TEST_F(StoreLoad, FirstLaunchStartsFromTheDefaultStore) {
  auto store = load();
  ASSERT_TRUE(store.has_value());
  // No message at any level: a missing store.json with nothing to restore counts as a normal
  // start, not as a loss.
  EXPECT_TRUE(app_log_messages("storage").empty());
  EXPECT_EQ(store->schema_version, k_store_schema_version);
  // A new store runs its core's controller with a secret.
  EXPECT_TRUE(store->settings.api_secret_enabled);
  ASSERT_GE(store->rule_sets.size(), 3u);
  // Position matters as well as presence: the loop expects these three at indexes 0 to 2 in this
  // order.
  const char* system_ids[] = {"system-geolocation-not-cn", "system-geoip-cn", "system-geosite-cn"};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& set = store->rule_sets[i];
    EXPECT_EQ(set.id, system_ids[i]);
    EXPECT_TRUE(set.enabled);
    EXPECT_EQ(set.remote->update_interval, "24h");
    EXPECT_EQ(set.remote->format, "binary");
    EXPECT_FALSE(set.remote->local_path.has_value());
  }
  // The built-in DNS rules are there as a disabled rule set.
  EXPECT_EQ(store->rule_sets[3].id, "dns-builtin-dns-direct");
  EXPECT_FALSE(store->rule_sets[3].enabled);
  EXPECT_TRUE(store->dns.unified_rules);

  // Decodes the file on disk, since the returned store alone would not show that the defaults were
  // saved.
  EXPECT_EQ(decode_store_lenient(testing::parse_value(read_file(data("store.json")))).schema_version,
            k_store_schema_version);
  // Saved below version 12 and again after the version 12 and 13 steps.
  EXPECT_EQ(decode_store_lenient(testing::parse_value(read_file(data("store.backup.json")))).schema_version, 11u);
  EXPECT_FALSE(fs::exists(data("store.pre-v5.backup.json")));
}

// A first start speaks the desktop's language; a stored choice always wins.
TEST_F(StoreLoad, AFreshStoreTakesTheDesktopLocaleAndAStoredOneStays) {
  const char* saved = std::getenv("LC_ALL");
  // The value is copied into a string because setenv may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  // This load creates the store, so it is the one that picks the language and saves it.
  auto fresh = load();
  ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
  auto again = load();  // the stored "en" stays
  // The environment is put back before the first ASSERT. A failed ASSERT leaves the test at once,
  // and the changed locale would then leak into later tests of the same process.
  if (before) {
    ::setenv("LC_ALL", before->c_str(), 1);
  } else {
    ::unsetenv("LC_ALL");
  }
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(fresh->settings.locale, "en");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->settings.locale, "en");
}

TEST_F(StoreLoad, SetsAnEmptyFileAsideAndStartsFromDefaults) {
  dir_.write("data/store.json", "");
  auto store = load();
  ASSERT_TRUE(store.has_value());
  const auto copies = corrupt_copy_names(dir_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(data(copies[0])), "");
  // With nothing to restore, the message is an Error; a damaged store that could be restored gives
  // a Warn instead.
  const auto errors = app_log_messages("storage", LogLevel::Error);
  ASSERT_EQ(errors.size(), 1u);
  // Only the two ends are compared, because the parser's own wording stands between the
  // parentheses.
  EXPECT_TRUE(errors[0].starts_with("store.json was invalid (")) << errors[0];
  EXPECT_TRUE(errors[0].ends_with(") and no valid backup was available; starting with defaults")) << errors[0];
  EXPECT_EQ(store->rule_sets[0].id, "system-geolocation-not-cn");
}

TEST_F(StoreLoad, KeepsOnlyTheThreeNewestCorruptCopies) {
  std::vector<std::string> made;
  // An hour in the past keeps every stamped copy older than the one the next load makes, so the
  // newest copy is not pruned by mistake.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (int start = 0; start < 4; ++start) {
    // The missing brace makes the text unparsable, and the number differs in each round.
    dir_.write("data/store.json", "{\"broken\": " + std::to_string(start));
    ASSERT_TRUE(load().has_value());
    for (const auto& name : corrupt_copy_names(dir_)) {
      // A name not seen before belongs to this round's copy, so `made` ends up in order of
      // creation even if the names do not sort that way.
      if (std::find(made.begin(), made.end(), name) != made.end()) continue;
      made.push_back(name);
      // Times a second apart, so the order does not hang on clock resolution.
      fs::last_write_time(data(name), base + std::chrono::seconds(start));
    }
  }
  ASSERT_EQ(made.size(), 4u);
  // Four copies were made and three may stay, so made[0], the oldest, has to be gone. Sorting
  // matches the order corrupt_copy_names returns.
  std::vector<std::string> newest(made.begin() + 1, made.end());
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(corrupt_copy_names(dir_), newest);
}

TEST_F(StoreLoad, RestoresTheNewestParsableCopyWhenTheBackupIsBroken) {
  dir_.write("data/store.json", "{ nope");
  dir_.write("data/store.backup.json", "also broken");
  // Of the three files this is the one that parses, so an earlier corrupt copy can serve as a
  // source for the restore just as the backup can.
  const auto mended = dir_.write("data/store.corrupt-1-1.json", store_text(12, {"mended"}));
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(ids_of(store->subscriptions), std::vector<std::string>{"mended"});
  const auto messages = warnings();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with("store.json was invalid (")) << messages[0];
  EXPECT_TRUE(messages[0].ends_with("); restored " + mended.string())) << messages[0];
}

TEST_F(StoreLoad, PrefersACandidateWithSubscriptions) {
  // store.json is left out on purpose: with a candidate lying beside it, a missing file leads to a
  // restore and a warning, not to a silent first launch.
  dir_.write("data/store.backup.json", store_text(12, {}));
  const auto older = dir_.write("data/store.corrupt-1-2.json", store_text(12, {"kept"}));
  // Two hours older than the backup, so a choice by age alone would take the backup with its empty
  // list. Having subscriptions outweighs being newer.
  fs::last_write_time(older, fs::file_time_type::clock::now() - std::chrono::hours(2));
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(ids_of(store->subscriptions), std::vector<std::string>{"kept"});
  EXPECT_EQ(warnings(), std::vector<std::string>{"store.json was missing; restored " + older.string()});
}

TEST_F(StoreLoad, CopiesTheRestoredBytesBeforeUpgrading) {
  // Version 4 lies below both 5 and 11, so the earliest and the latest of the pre-upgrade copies
  // are due. Each must hold these bytes, not a store already moved part of the way.
  const auto backup = store_text(4, {"old"});
  dir_.write("data/store.backup.json", backup);
  ASSERT_TRUE(load().has_value());
  for (auto name : {"store.pre-v5.backup.json", "store.pre-v11.backup.json"})
    EXPECT_EQ(read_file(data(name)), backup) << name;
}

// Files that are not this program's store as it knows it: each keeps what
// the user had, set aside or copied, and says so.
TEST_F(StoreLoad, ARootThatIsNotAnObjectIsSetAsideAndTheBackupRestored) {
  const auto backup = dir_.write("data/store.backup.json", store_text(12, {"kept"}));
  // Valid JSON, so it is the check of the root's type and not the parser that turns this file
  // down.
  dir_.write("data/store.json", "[]");
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(ids_of(store->subscriptions), std::vector<std::string>{"kept"});
  const auto copies = corrupt_copy_names(dir_);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(data(copies[0])), "[]");
  const auto messages = warnings();
  // Searches for the message instead of comparing the whole list, so further warnings from the
  // same load do not fail the test.
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "store.json was invalid (store root is not an object); restored " + backup.string()),
            messages.end());
  // The array never takes the place of the backup it was restored from.
  auto kept = decode_store_text(read_file(data("store.backup.json")));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(ids_of(kept->data.subscriptions), std::vector<std::string>{"kept"});
}

TEST_F(StoreLoad, ARootThatIsNotAnObjectWithoutABackupStartsFromDefaultsAndSaysSo) {
  dir_.write("data/store.json", "\"text\"");
  auto store = load();
  ASSERT_TRUE(store.has_value());
  ASSERT_EQ(corrupt_copy_names(dir_).size(), 1u);
  // The reason here is fixed text and not parser wording, so the whole message can be compared.
  EXPECT_EQ(app_log_messages("storage", LogLevel::Error),
            std::vector<std::string>{"store.json was invalid (store root is not an object) and no valid backup was "
                                     "available; starting with defaults"});
  EXPECT_EQ(store->rule_sets[0].id, "system-geolocation-not-cn");
}

TEST_F(StoreLoad, AStoreFromANewerVersionIsCopiedOnceBeforeItsUnknownFieldsAreDropped) {
  auto root = nlohmann::json::parse(store_text(12, {"a"}));
  root["schema_version"] = 99;
  root["future_root"] = {{"x", 1}};
  // The exact text is kept because the copy is compared byte for byte; the decoded store could not
  // reproduce `future_root`.
  const std::string original = root.dump(2);
  dir_.write("data/store.json", original);
  auto store = load();
  ASSERT_TRUE(store.has_value());
  // The upgrade steps do not lower a version above their own, so 99 stays in memory and in the
  // saved file.
  EXPECT_EQ(store->schema_version, 99u);
  EXPECT_EQ(read_file(data("store.from-v99.json")), original);
  const auto saved = nlohmann::json::parse(read_file(data("store.json")));
  EXPECT_EQ(saved["schema_version"], 99);
  EXPECT_FALSE(saved.contains("future_root"));
  const auto messages = warnings();
  EXPECT_NE(std::find_if(messages.begin(), messages.end(),
                         [](const std::string& m) {
                           return m.starts_with("store.json comes from a newer version (schema 99)") &&
                                  m.ends_with("store.from-v99.json");
                         }),
            messages.end());
  // The copy is of the file as the newer version left it, made once.
  testing::clear_app_log();
  // store.json still says 99 but has lost `future_root`. A second copy made now would overwrite
  // the one file that still holds the field.
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(data("store.from-v99.json")), original);
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreLoad, NeverReplacesAnEarlierPreUpgradeCopy) {
  dir_.write("data/store.json", store_text(7, {"a"}));
  // Not a store at all, so an overwrite would show at once.
  dir_.write("data/store.pre-v8.backup.json", "first upgrade");
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(data("store.pre-v8.backup.json")), "first upgrade");
  // From version 7, copies are due before steps 8 and 9. The one for 8 already exists and stays,
  // the one for 9 is made new, and none is due for 7 because the store is already there.
  EXPECT_EQ(read_file(data("store.pre-v9.backup.json")), store_text(7, {"a"}));
  EXPECT_FALSE(fs::exists(data("store.pre-v7.backup.json")));
}

TEST_F(StoreLoad, SavesACurrentStoreOnceAndCopiesNothing) {
  // Written by hand: the load's save rewrites it in the program's layout.
  const std::string original = testing::parse_value(store_text(12, {"a"})).dump();
  dir_.write("data/store.json", original);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(read_file(data("store.backup.json")), original);
  // Version 12 is above 11, the highest version with a pre-upgrade copy, so the ordinary backup is
  // enough.
  for (const auto& entry : fs::directory_iterator(dir_ / "data"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("store.pre-v")) << entry.path();
}

TEST_F(StoreLoad, SavesTheStepBeforeTheSaveWithTheLoad) {
  const std::string original = store_text(12, {"a"});
  dir_.write("data/store.json", original);
  // The callback runs on the loaded data before it is written, so the port has to appear both in
  // the returned store and in store.json.
  auto store = load_app_store(dir_.path(), [](StoreData& data) { data.settings.mixed_port = 7999; });
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(store->settings.mixed_port, 7999);
  EXPECT_EQ(read_file(data("store.json")), *store_file_text(*store));
  // One save: the backup is the file as it was, not a state between the two.
  EXPECT_EQ(read_file(data("store.backup.json")), original);
}

TEST_F(StoreLoad, TheBackupEndsAsTheFileTheLoadReadWhateverTheLoadWrote) {
  // Lies in the backup's place before each load, so a backup that was left alone can be told from
  // one that was replaced.
  const std::string older = store_text(12, {"older"});
  struct Case {
    std::string_view name;
    std::string store;
    std::string backup_after;
  };
  const Case cases[] = {
      {"an unchanged store", store_text(12, {"a"}), store_text(12, {"a"})},
      {"a store the load rewrites", testing::parse_value(store_text(12, {"a"})).dump(),
       testing::parse_value(store_text(12, {"a"})).dump()},
      {"a store saved twice for the version 12 step", store_text(11, {"a"}), store_text(11, {"a"})},
      // A damaged file goes to its own copy; the backup it was restored from stays.
      {"a damaged store", "{not json", older},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write("data/store.json", c.store);
    dir.write("data/store.backup.json", older);
    ASSERT_TRUE(load_app_store(dir.path()).has_value());
    EXPECT_EQ(read_file(dir / "data/store.backup.json"), c.backup_after);
  }

  // A backup that already holds the file a load leaves unchanged is left alone.
  TempDir same;
  // The first load brings the file to the current schema and layout; without it, the load measured
  // below would have a reason to write.
  same.write("data/store.json", store_text(12, {"a"}));
  ASSERT_TRUE(load_app_store(same.path()).has_value());
  const auto backup = same.write("data/store.backup.json", read_file(same / "data/store.json"));
  // A save puts a new file in place by rename, which changes the inode even when the bytes are
  // equal. Comparing contents would miss such a rewrite.
  const auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(backup.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  ASSERT_TRUE(load_app_store(same.path()).has_value());
  EXPECT_EQ(inode(), before) << "rewritten";
}

// Every file of the data folder with its bytes.
std::map<std::string, std::string> data_files(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir / "data")) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

TEST_F(StoreLoad, AnUnsavedLoadLeavesItsWritesToTheFinishWhichMakesTheSameFiles) {
  struct Case {
    std::string_view name;
    std::optional<std::string> store;  // none: a first launch
  };
  const Case cases[] = {
      {"a first launch", std::nullopt},
      {"a store as the program writes it", store_text(12, {"a"})},
      {"a store written by hand", testing::parse_value(store_text(12, {"a"})).dump()},
      {"a store below version 12", store_text(11, {"a"})},
      {"a store with an unreadable item", R"({"schema_version":12,"subscriptions":[{"id":"x"}],"nodes":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both directories start with the same file. One goes through the saving load, the other
    // through the unsaved load and the finish, and the first serves as the expected result for the
    // second.
    TempDir saved;
    TempDir deferred;
    if (c.store) {
      saved.write("data/store.json", *c.store);
      deferred.write("data/store.json", *c.store);
    }
    const auto saved_store = load_app_store(saved.path());
    ASSERT_TRUE(saved_store.has_value());

    auto loaded = load_app_store_unsaved(deferred.path());
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->data, *saved_store);
    // Until the finish runs, the folder must look untouched: an existing file keeps its bytes, a
    // missing one stays missing, and there is no backup.
    if (c.store) EXPECT_EQ(read_file(deferred / "data/store.json"), *c.store);
    EXPECT_EQ(fs::exists(deferred / "data/store.json"), c.store.has_value());
    EXPECT_FALSE(fs::exists(deferred / "data/store.backup.json"));
    finish_load_save(loaded->save, loaded->data);
    EXPECT_EQ(data_files(deferred), data_files(saved));
  }
}

TEST_F(StoreLoad, RestoresABackupWhenNoSubscriptionCouldBeRead) {
  // The file parses, but its one subscription has no `name` and cannot be read. That leaves a
  // store without profiles although the file does list one.
  const std::string broken = R"({"schema_version":12,"subscriptions":[{"id":"x"}],"nodes":[]})";
  dir_.write("data/store.json", broken);
  dir_.write("data/store.backup.json", store_text(12, {"good"}));
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_EQ(ids_of(store->subscriptions), std::vector<std::string>{"good"});
  // Unreadable items are kept in held_back so that a save can write them again. The restored store
  // comes from the backup, so the broken item must not follow it.
  EXPECT_TRUE(store->held_back.subscriptions.empty());
  const auto messages = warnings();
  const std::string held_back = "ignored unrecognized store item (missing field `name`); keeping it on disk";
  EXPECT_EQ(
      messages,
      (std::vector<std::string>{
          held_back, "store.json had no profiles; restored 1 subscriptions from " + data("store.backup.json").string(),
          held_back,  // the save backs the replaced file up
      }));
  // The replaced file became the backup; the restored store is the store.
  EXPECT_EQ(read_file(data("store.backup.json")), broken);
  EXPECT_EQ(ids_of(decode_store_lenient(testing::parse_value(read_file(data("store.json")))).subscriptions),
            std::vector<std::string>{"good"});
}

TEST_F(StoreLoad, KeepsAStoreWhoseLastSubscriptionTheUserRemoved) {
  // Here the list is empty and no item failed to read, unlike a list whose items could not be
  // decoded. Restoring the backup would bring back what the user deleted.
  dir_.write("data/store.json", store_text(12, {}));
  dir_.write("data/store.backup.json", store_text(12, {"removed"}));
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->subscriptions.empty());
  EXPECT_TRUE(warnings().empty());
}

TEST_F(StoreLoad, StopsOnAStoreFileItCannotRead) {
  // A directory in the file's place makes reading fail even for root, which a file without read
  // permission would not.
  fs::create_directories(data("store.json"));
  dir_.write("data/store.backup.json", store_text(12, {"a"}));
  auto store = load();
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind, AppErrorKind::Io);
  // An I/O error says nothing about the contents, so nothing is set aside and the backup is not
  // used or changed.
  EXPECT_TRUE(corrupt_copy_names(dir_).empty());
  EXPECT_EQ(read_file(data("store.backup.json")), store_text(12, {"a"}));
}

TEST_F(StoreLoad, RewritesDuplicateNodeIdPrefixes) {
  StoreData data;
  data.schema_version = 12;
  data.subscriptions = {testing::url_subscription("s")};
  data.nodes = {testing::stored_node("s", "a", "a.example.com"), testing::stored_node("s", "b", "b.example.com")};
  // Shares the first 16 characters with the other node's id and differs after them, so the full
  // ids are distinct and just the prefixes collide.
  data.nodes[1].node.id = data.nodes[0].node.id.substr(0, 16) + "ffffffffffffffff";
  dir_.write("data/store.json", *store_file_text(data));
  auto store = load();
  ASSERT_TRUE(store.has_value());
  EXPECT_NE(store->nodes[1].node.id.substr(0, 16), store->nodes[0].node.id.substr(0, 16));
  // One of the two colliding nodes is rewritten, so the count in the message is 1 and not 2.
  EXPECT_EQ(warnings(), std::vector<std::string>{"检测到 1 个重复节点 id，已自动改写以避免 tag 冲突"});
}

TEST_F(StoreLoad, StartsEvenWhenTheSaveFails) {
  struct Case {
    std::uint32_t version;
    std::size_t warnings;
  };
  for (const Case c : {Case{12, 0}, Case{11, 2}}) {
    SCOPED_TRACE(c.version);
    TempDir dir;
    // dump() gives a compact layout that differs from the program's own, so even the version 12
    // store has something to save and meets the failing rename.
    const auto original = testing::parse_value(store_text(c.version, {"a"})).dump();
    dir.write("data/store.json", original);
    // Every rename fails, and with it every save.
    testing::clear_app_log();
    file_faults::fail_from(file_faults::Op::Rename, 1, EIO);
    auto store = load_app_store(dir.path());
    // Reset before the first ASSERT, which could otherwise leave the test with the faults still on
    // and break later ones.
    file_faults::reset();
    ASSERT_TRUE(store.has_value());
    EXPECT_EQ(ids_of(store->subscriptions), std::vector<std::string>{"a"});
    EXPECT_EQ(read_file(dir / "data/store.json"), original);
    const auto messages = app_log_messages("storage", LogLevel::Warn);
    // The failed save itself gives no warning here, so version 12 expects 0. Version 11 also saves
    // around its version 12 step, which adds two.
    ASSERT_EQ(messages.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_TRUE(messages[0].starts_with("v12 迁移结果写入失败: io error: ")) << messages[0];
      EXPECT_TRUE(messages[1].starts_with("store backup not refreshed: ")) << messages[1];
    }
  }
}

}  // namespace
}  // namespace brevanto::storage
