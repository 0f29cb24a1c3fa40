#include "storage/store_persist.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "storage/store_file.hpp"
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

TEST(PersistStore, MakesNoBackupOfAFileThatIsNotJson) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  dir.write("data/store.backup.json", "{\"old\":true}");
  dir.write("data/store.json", "{ not json");
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  EXPECT_EQ(dir.read("data/store.backup.json"), "{\"old\":true}");
  EXPECT_EQ(read_file(path), *store_file_text(store_with("a")));
}

TEST(PersistStore, LeavesTheStoreAloneWhenTheBackupCannotBeWritten) {
  TempDir dir;
  const auto path = store_path_for(dir.path());
  ASSERT_TRUE(persist_store(store_with("a"), path).has_value());
  const auto before = read_file(path);
  // A folder in the backup's place makes its rename fail.
  fs::create_directories(dir / "data/store.backup.json/inside");
  const auto saved = persist_store(store_with("b"), path);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, AppErrorKind::Io);
  EXPECT_TRUE(saved.error().message().starts_with("io error: "));
  EXPECT_EQ(read_file(path), before);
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

TEST(PersistStore, FailsWhenTheFolderCannotBeMade) {
  TempDir dir;
  dir.write("data", "a file where the folder belongs");
  const auto saved = persist_store(store_with("a"), store_path_for(dir.path()));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace brevanto::storage
