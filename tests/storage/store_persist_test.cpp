#include "storage/store_persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/file_io.hpp"
#include "storage/store_file.hpp"
#include "support/log_capture.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

using testing::read_file;
using testing::TempDir;

namespace fs = std::filesystem;

StoreData store_with(std::string subscription_id) {
  StoreData data;
  data.schema_version = 12;
  data.subscriptions = {testing::url_subscription(std::move(subscription_id))};
  return data;
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(PersistStore, CreatesAPrivateFolderAndFile) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  EXPECT_EQ(read_file(path), *store_file_text(store_with("a")));
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_FALSE(fs::exists(store_backup_path(path)));
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

// A large store's file is written from the kept texts of its nodes and of a
// pasted list where they stand: what lands in the file is the store's text,
// save after save, and a save of the same store leaves the file (and so its
// backup) alone.
TEST(PersistStore, WritesALargeStoreAsItsText) {
  TempDir dir;
  const auto path = dir / "data" / "store.json";
  StoreData data = store_with("s");
  auto pasted = testing::url_subscription("p");
  pasted.source = subscription_source::Text{std::string(1 << 20, 'a') + "\n\"trojan://pw@x.example:443#\u00e9\""};
  data.subscriptions.push_back(pasted);
  for (int i = 0; i < 2100; ++i)
    data.nodes.push_back(testing::stored_node("s", "node " + std::to_string(i), "n" + std::to_string(i) + ".example"));
  ASSERT_TRUE(persist_store(data, path).has_value());
  EXPECT_TRUE(read_file(path) == *store_file_text(data));

  data.nodes[7].node.name = "renamed";
  ASSERT_TRUE(persist_store(data, path).has_value());
  const auto renamed = read_file(path);
  EXPECT_TRUE(renamed == *store_file_text(data));
  const auto backup = read_file(store_backup_path(path));
  ASSERT_TRUE(persist_store(data, path).has_value());
  EXPECT_TRUE(read_file(path) == renamed);
  EXPECT_TRUE(read_file(store_backup_path(path)) == backup);
}

TEST(PersistStore, BringsALooseDataFolderBackToPrivate) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  fs::create_directories(path.parent_path());
  ::chmod(path.parent_path().c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(mode_of(dir.path()), 0755u);  // above the folder it owns: left alone
}

TEST(PersistStore, BacksUpTheFileItReplaces) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  const auto first = read_file(path);
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(read_file(store_backup_path(path)), first);
  EXPECT_EQ(mode_of(store_backup_path(path)), 0600u);

  // Saving the same state again writes nothing: the backup keeps the state
  // before it instead of becoming a copy of the current file.
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(read_file(store_backup_path(path)), first);
  EXPECT_EQ(read_file(path), *store_file_text(store_with("b")));
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// The backup is the replaced file itself under another name rather than a
// second copy; a file changed behind our back is backed up as it now is, and
// a store.json that others may read still gets a private backup, written out.
TEST(PersistStore, KeepsTheReplacedFileAsTheBackupWithoutCopyingIt) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  const auto backup = store_backup_path(path);
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  const auto first_inode = inode_of(path);
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(read_file(backup), *store_file_text(store_with("a")));
  EXPECT_EQ(inode_of(backup), first_inode);

  const std::string edited = *store_file_text(store_with("edited by hand"));
  {
    std::ofstream in_place(path, std::ios::in | std::ios::out | std::ios::trunc);
    in_place << edited;
  }
  ASSERT_TRUE(persist_store(store_with("c"), path).has_value());
  EXPECT_EQ(read_file(backup), edited);

  ::chmod(path.c_str(), 0644);
  const auto loose_inode = inode_of(path);
  ASSERT_TRUE(persist_store(store_with("d"), path).has_value());
  EXPECT_EQ(read_file(backup), *store_file_text(store_with("c")));
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_NE(inode_of(backup), loose_inode);
  EXPECT_EQ(read_file(path), *store_file_text(store_with("d")));
  EXPECT_FALSE(testing::temporary_file_beside(backup));

  // A store.json that is a link to the user's own file: the backup holds that
  // file's bytes, and the file itself is left alone.
  const auto elsewhere = dir.write("elsewhere.json", *store_file_text(store_with("linked")));
  fs::remove(path);
  fs::create_symlink(elsewhere, path);
  ASSERT_TRUE(persist_store(store_with("e"), path).has_value());
  EXPECT_EQ(read_file(backup), *store_file_text(store_with("linked")));
  EXPECT_EQ(mode_of(backup), 0600u);
  EXPECT_EQ(read_file(elsewhere), *store_file_text(store_with("linked")));
  EXPECT_EQ(read_file(path), *store_file_text(store_with("e")));
}

TEST(PersistStore, MakesNoBackupOfAFileThatIsNotJson) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  dir.write("data/store.backup.json", "{\"old\":true}");
  dir.write("data/store.json", "{ not json");
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  EXPECT_EQ(dir.read("data/store.backup.json"), "{\"old\":true}");
  EXPECT_EQ(read_file(path), *store_file_text(store_with("a")));
}

// The backup is put in place after the new store file: one that cannot be
// renamed into place leaves what was there, and the save stands.
TEST(PersistStore, SavesWhenTheBackupCannotBeRenamedIntoPlace) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  // A folder in the backup's place makes its rename fail.
  fs::create_directories(dir / "data/store.backup.json/inside");
  testing::clear_app_log();
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(read_file(path), *store_file_text(store_with("b")));
  EXPECT_TRUE(fs::is_directory(dir / "data/store.backup.json/inside"));
  EXPECT_FALSE(testing::temporary_file_beside(store_backup_path(path)));
  EXPECT_EQ(testing::app_log_messages("storage", LogLevel::Warn),
            std::vector<std::string>{"store backup not refreshed: the previous one is kept"});
}

// A backup whose rename failed and whose temporary the system would not
// remove either: the next save that succeeds removes that temporary.
TEST(PersistStore, TheNextSaveRemovesABackupTemporaryThatCouldNotBeRemoved) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  file_faults::reset();
  file_faults::fail_nth(file_faults::Op::Rename, 2, EIO);  // the backup's, after the store file's
  file_faults::fail_nth(file_faults::Op::Unlink, 1, EIO);
  const auto saved = persist_store(store_with("b"), path);
  file_faults::reset();
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  EXPECT_EQ(read_file(path), *store_file_text(store_with("b")));
  ASSERT_TRUE(testing::temporary_file_beside(store_backup_path(path)));

  ASSERT_TRUE(persist_store(store_with("c"), path).has_value());
  EXPECT_FALSE(testing::temporary_file_beside(store_backup_path(path)));
  EXPECT_EQ(read_file(store_backup_path(path)), *store_file_text(store_with("b")));
}

TEST(PersistStore, LeavesTheStoreAloneWhenTheBackupCannotBeWritten) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  ::chmod(path.c_str(), 0644);  // the backup is then written out, not linked
  const auto before = read_file(path);
  file_faults::reset();
  file_faults::fail_nth(file_faults::Op::Write, 2, ENOSPC);
  const auto saved = persist_store(store_with("b"), path);
  file_faults::reset();
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().message(), "io error: No space left on device");
  EXPECT_EQ(read_file(path), before);
  EXPECT_FALSE(testing::temporary_file_beside(path));
  EXPECT_FALSE(testing::temporary_file_beside(store_backup_path(path)));
}

// A failure at any step of a save leaves store.json and the previous backup
// as they were and no temporary file; the next save works as usual.
TEST(PersistStore, AFailedSaveKeepsTheFileAndThePreviousBackup) {
  const file_faults::Op ops[] = {file_faults::Op::Write, file_faults::Op::Fsync, file_faults::Op::Rename,
                                 file_faults::Op::FolderFsync};
  for (const auto op : ops) {
    SCOPED_TRACE(static_cast<int>(op));
    TempDir dir;
    const auto path = store_path_for(dir.path());
    const auto backup = store_backup_path(path);
    ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
    ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
    const auto file_before = read_file(path);
    const auto backup_before = read_file(backup);
    file_faults::reset();
    file_faults::fail_nth(op, 1, EIO);
    const auto saved = persist_store(store_with("c"), path);
    file_faults::reset();
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().message(), "io error: Input/output error");
    EXPECT_EQ(read_file(path), file_before);
    EXPECT_EQ(read_file(backup), backup_before);
    EXPECT_FALSE(testing::temporary_file_beside(path));
    EXPECT_FALSE(testing::temporary_file_beside(backup));

    ASSERT_TRUE(persist_store(store_with("c"), path).has_value());
    EXPECT_EQ(read_file(path), *store_file_text(store_with("c")));
    EXPECT_EQ(read_file(backup), file_before);
    EXPECT_FALSE(testing::temporary_file_beside(backup));
  }
}

// Left by an older version: store.json and the backup two names of one file.
// The next save gives the backup the replaced text and leaves no temporary.
TEST(PersistStore, ABackupThatIsAnotherNameOfTheStoreFileLeavesNoTemporary) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  const auto backup = store_backup_path(path);
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  fs::create_hard_link(path, backup);
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(read_file(backup), *store_file_text(store_with("a")));
  ASSERT_TRUE(persist_store(store_with("c"), path).has_value());
  EXPECT_EQ(read_file(backup), *store_file_text(store_with("b")));
  EXPECT_FALSE(testing::temporary_file_beside(backup));
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

TEST(PersistStore, NeverWritesThroughALinkPlantedAtAnOldTemporaryName) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  const auto victim = dir.write("victim.txt", "the user's own file");
  ::chmod(victim.c_str(), 0644);
  fs::create_directories(path.parent_path());
  fs::create_symlink(victim, path.string() + ".tmp");
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  EXPECT_EQ(read_file(path), *store_file_text(store_with("a")));
  EXPECT_EQ(read_file(victim), "the user's own file");
  EXPECT_EQ(mode_of(victim), 0644u);
}

// Items of every list that do not decode, as a load holds them back: one
// that fails the same way twice, one item that reads as text, one that no
// longer parses (the writer leaves it out).
StoreData store_with_held_back_items(std::string subscription_id) {
  StoreData data = store_with(std::move(subscription_id));
  data.nodes = {testing::stored_node(data.subscriptions[0].id, "n", "s.example")};
  auto& held = data.held_back;
  held.subscriptions = {R"({"id":"b","name":"B"})"};
  held.nodes = {R"("n")", R"({"id":"x"})", R"({"id":"x"})"};
  held.rules = {"[1]"};
  held.rule_sets = {R"({"id":"s","rules":7})"};
  held.pools = {"not json"};
  held.chains = {R"({"id":"c","nodes":"a"})"};
  return data;
}

// A save reports what the file it replaces holds that cannot be read, as a
// decode of that file words it, whether the file is the one the last save
// wrote (known without parsing it) or one changed behind the program's back.
TEST(PersistStore, ReportsTheUnreadableItemsOfTheFileItReplaces) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  const auto first = store_with_held_back_items("a");
  const auto text = *store_file_text(first);
  testing::clear_app_log();
  const auto decoded = decode_store_text(text);
  ASSERT_TRUE(decoded.has_value());
  const auto expected = testing::app_log_messages("storage", LogLevel::Warn);
  ASSERT_EQ(expected.size(), 7u);
  EXPECT_EQ(decoded->warnings, expected);
  EXPECT_EQ(held_back_warnings(first.held_back), expected);

  ASSERT_TRUE(persist_store(first, path).has_value());
  testing::clear_app_log();
  ASSERT_TRUE(persist_store(store_with("b"), path).has_value());
  EXPECT_EQ(testing::app_log_messages("storage", LogLevel::Warn), expected);
  EXPECT_EQ(read_file(store_backup_path(path)), text);

  // Replaced behind our back: the new file is parsed for its report.
  dir.write("data/store.json", R"({"nodes":["m"],"settings":null})");
  testing::clear_app_log();
  ASSERT_TRUE(persist_store(store_with("c"), path).has_value());
  EXPECT_EQ(testing::app_log_messages("storage", LogLevel::Warn),
            (std::vector<std::string>{
                "ignored unrecognized store item (invalid type: string \"m\", expected struct StoredNode); keeping "
                "it on disk",
                "ignored unreadable settings object (invalid type: null, expected struct AppSettings); keeping "
                "defaults",
            }));
  // And a save over a file of the program's own with nothing unreadable
  // says nothing.
  testing::clear_app_log();
  ASSERT_TRUE(persist_store(store_with("d"), path).has_value());
  EXPECT_TRUE(testing::app_log_messages("storage", LogLevel::Warn).empty());
}

TEST(PersistStore, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  dir.write("data", "a file where the folder belongs");
  const auto saved = persist_store(store_with("a"), store_path_for(dir.path()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace brevanto::storage
