#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace brevanto {
namespace {

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto path = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "one").has_value());
  ASSERT_TRUE(write_file_atomic(path, "two").has_value());
  EXPECT_EQ(testing::read_file(path), "two");
  EXPECT_FALSE(testing::temporary_file_beside(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailsWithTheSystemTextAndKeepsTheOldFile) {
  testing::TempDir dir;
  auto result = write_file_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(WriteFileAtomic, TwoWritersOfOneFileEachLeaveAWholeText) {
  testing::TempDir dir;
  const auto path = dir / "subscription.txt";
  const std::string big(8u << 20, 'a');
  const std::string small(4u << 20, 'b');
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::expected<void, std::string> first, second;
    std::thread a([&] { first = write_file_atomic(path, big); });
    std::thread b([&] { second = write_file_atomic(path, small); });
    a.join();
    b.join();
    EXPECT_TRUE(first.has_value());
    EXPECT_TRUE(second.has_value());
    const auto text = testing::read_file(path);
    EXPECT_TRUE(text == big || text == small) << text.size();
    EXPECT_FALSE(testing::temporary_file_beside(path));
  }
}

// Files of this process's descriptors that have lost their last name under `dir`.
std::vector<std::string> unnamed_files_held_under(const std::filesystem::path& dir) {
  std::vector<std::string> held;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with(dir.string()) && target.ends_with(" (deleted)")) held.push_back(target);
  }
  return held;
}

TEST(WriteFileAtomic, LetsGoOfTheLargeFilesItReplaces) {
  // A large file replaced is held open across the rename and freed later, off
  // the writer's path: it must still be let go, or every save would keep a
  // store's worth of disk.
  testing::TempDir dir;
  const auto path = dir / "store.json";
  for (char fill : {'a', 'b', 'c', 'd'}) ASSERT_TRUE(write_file_atomic(path, std::string(3u << 20, fill)).has_value());
  EXPECT_EQ(testing::read_file(path), std::string(3u << 20, 'd'));
  testing::wait_until([&] { return unnamed_files_held_under(dir.path()).empty(); });
  EXPECT_EQ(unnamed_files_held_under(dir.path()), std::vector<std::string>{});
}

// Removed files are gone when the call returns; a large one is freed later,
// off the caller's path, and still let go of. A missing name or a folder is
// passed by.
TEST(RemoveFiles, RemovesEachFileAndLetsGoOfTheLargeOnes) {
  testing::TempDir dir;
  const auto large = dir / "large.json";
  const auto small = dir / "small.json";
  const auto folder = dir / "folder.json";
  ASSERT_TRUE(write_file_atomic(large, std::string(3u << 20, 'x')).has_value());
  ASSERT_TRUE(write_file_atomic(small, "{}").has_value());
  std::filesystem::create_directory(folder);
  const std::filesystem::path paths[] = {large, dir / "missing.json", folder, small};
  remove_files(paths);
  EXPECT_FALSE(std::filesystem::exists(large));
  EXPECT_FALSE(std::filesystem::exists(small));
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  testing::wait_until([&] { return unnamed_files_held_under(dir.path()).empty(); });
  EXPECT_EQ(unnamed_files_held_under(dir.path()), std::vector<std::string>{});
}

// A read that fails after the open (a folder; /proc/self/mem, unmapped at
// its start, as a /proc file of a process gone since the open) gives nothing
// instead of throwing out of the caller.
TEST(ReadWholeText, ReadsToTheEndOrGivesNothingWhenAReadFails) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir / "text", std::string(10000, 't')).has_value());
  EXPECT_EQ(read_whole_text(dir / "text"), std::string(10000, 't'));
  EXPECT_TRUE(read_whole_text("/proc/self/stat").starts_with(std::to_string(::getpid()) + " ("));
  for (const std::filesystem::path failing : {dir.path(), std::filesystem::path("/proc/self/mem"), dir / "missing"}) {
    SCOPED_TRACE(failing.string());
    std::string text = "unset";
    EXPECT_NO_THROW(text = read_whole_text(failing));
    EXPECT_EQ(text, "");
  }
}

TEST(WriteFileAtomic, FitsItsTemporaryNameBesideTheLongestFileName) {
  testing::TempDir dir;
  const auto path = dir / std::string(255, 'n');
  ASSERT_TRUE(write_file_atomic(path, "x").has_value());
  EXPECT_EQ(testing::read_file(path), "x");
}

// Several files as one step: all replaced in order; a failure before the
// renames changes none of them, and a rename that fails stops the later ones.
TEST(WriteFilesAtomic, ReplacesInOrderAndStopsWhereARenameFails) {
  testing::TempDir dir;
  const auto first = dir / "first.json";
  const auto second = dir / "second.json";
  const auto write_both = [&](std::string_view a, std::string_view b) {
    const AtomicWrite writes[] = {{first, a}, {second, b, std::filesystem::perms::owner_read}};
    return write_files_atomic(writes);
  };
  ASSERT_TRUE(write_both("a1", "b1").has_value());
  EXPECT_EQ(testing::read_file(first), "a1");
  EXPECT_EQ(testing::read_file(second), "b1");
  struct stat st {};
  ASSERT_EQ(::stat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // The second temporary cannot be made: neither file changes.
  const auto missing = dir / "missing" / "second.json";
  const AtomicWrite unmade[] = {{first, "a2"}, {missing, "b2"}};
  EXPECT_EQ(write_files_atomic(unmade).error(), "No such file or directory");
  EXPECT_EQ(testing::read_file(first), "a1");

  // A folder in the first target's place: its rename fails, the second stays.
  const auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  const AtomicWrite stopped[] = {{blocked, "x"}, {second, "b3"}};
  EXPECT_FALSE(write_files_atomic(stopped).has_value());
  EXPECT_EQ(testing::read_file(second), "b1");
  for (const auto& path : {first, second, blocked}) EXPECT_FALSE(testing::temporary_file_beside(path)) << path;
}

// Bytes held as pieces are written as their joined text, however many and
// however long (writes gather at most 1,024 pieces); a failed write leaves
// the file as it was.
TEST(WriteFilesAtomic, WritesPiecesAsTheirJoinedText) {
  testing::TempDir dir;
  const auto path = dir / "pieces.json";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  std::vector<std::string> owned;
  for (int i = 0; i < 3000; ++i) owned.push_back(i % 7 == 0 ? std::string() : "piece " + std::to_string(i) + ",");
  owned.insert(owned.begin() + 1500, std::string(3 << 20, 'x'));
  const std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string joined;
  for (const auto& piece : owned) joined += piece;
  AtomicWrite write{path, "not read"};
  write.pieces = pieces;
  ASSERT_TRUE(write_files_atomic(std::span(&write, 1)).has_value());
  EXPECT_TRUE(testing::read_file(path) == joined);

  file_faults::fail_nth(file_faults::Op::Write, 1, ENOSPC);
  const std::vector<std::string_view> other{"new ", "text"};
  write.pieces = other;
  EXPECT_EQ(write_files_atomic(std::span(&write, 1)).error(), "No space left on device");
  file_faults::reset();
  EXPECT_TRUE(testing::read_file(path) == joined);
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

// A folder in a file's place fails every write of that file until the user
// moves it: the error says which file and what to do.
TEST(WriteFileAtomic, AFolderInTheFilesPlaceIsNamedInTheError) {
  testing::TempDir dir;
  const auto path = dir / "config" / "active.json";
  std::filesystem::create_directories(path);
  const auto result = write_file_atomic(path, "{}");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Is a directory: " + path.string() +
                                " is a folder where this file belongs; move or remove that folder");
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

// The seam fails the Nth call of one kind with the errno given, once, or
// every call from the Nth on.
TEST(FileFaults, FailTheChosenCallAndLeaveTheOldFileAndNoTemporary) {
  testing::TempDir dir;
  const auto path = dir / "f.txt";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  using file_faults::Op;
  for (const Op op : {Op::Write, Op::Fsync, Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    file_faults::reset();
    file_faults::fail_nth(op, 2, ENOSPC);
    ASSERT_TRUE(write_file_atomic(path, "first").has_value());
    EXPECT_EQ(write_file_atomic(path, "second").error(), "No space left on device");
    EXPECT_EQ(testing::read_file(path), "first");
    EXPECT_FALSE(testing::temporary_file_beside(path));
    EXPECT_TRUE(write_file_atomic(path, "third").has_value());
    EXPECT_EQ(file_faults::calls(op), 3);
  }
  // A folder flush that fails is the write's error; the new file stands.
  file_faults::reset();
  file_faults::fail_nth(Op::FolderFsync, 1, EIO);
  EXPECT_EQ(write_file_atomic(path, "flushed?").error(), "Input/output error");
  EXPECT_EQ(testing::read_file(path), "flushed?");
  EXPECT_FALSE(testing::temporary_file_beside(path));
  // A disk that stays full.
  file_faults::reset();
  file_faults::fail_from(Op::Write, 1, ENOSPC);
  EXPECT_FALSE(write_file_atomic(path, "a").has_value());
  EXPECT_FALSE(write_file_atomic(path, "b").has_value());
  file_faults::reset();
  EXPECT_TRUE(write_file_atomic(path, "c").has_value());
}

// Staged bytes wait beside the file, which keeps its old text until they are
// put in place; bytes never put in place, or a step that fails, leave only
// the old file.
TEST(StagedFile, ReplacesTheFileOnlyWhenPutInPlace) {
  testing::TempDir dir;
  const auto path = dir / "f.txt";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  {
    auto staged = StagedFile::write(path, "dropped");
    ASSERT_TRUE(staged.has_value()) << staged.error();
    EXPECT_EQ(testing::read_file(path), "old");
    EXPECT_TRUE(testing::temporary_file_beside(path));
  }
  EXPECT_EQ(testing::read_file(path), "old");
  EXPECT_FALSE(testing::temporary_file_beside(path));

  auto staged = StagedFile::write(path, "new");
  ASSERT_TRUE(staged.has_value()) << staged.error();
  ASSERT_TRUE(staged->put_in_place().has_value());
  EXPECT_EQ(testing::read_file(path), "new");
  EXPECT_FALSE(testing::temporary_file_beside(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(staged->put_in_place().has_value());
  EXPECT_EQ(testing::read_file(path), "new");

  using file_faults::Op;
  for (const Op op : {Op::Write, Op::Fsync, Op::Rename}) {
    SCOPED_TRACE(static_cast<int>(op));
    file_faults::reset();
    file_faults::fail_nth(op, 1, ENOSPC);
    auto failing = StagedFile::write(path, "failed");
    const std::expected<void, std::string> placed =
        failing ? failing->put_in_place() : std::expected<void, std::string>(std::unexpect, failing.error());
    file_faults::reset();
    EXPECT_EQ(placed.error(), "No space left on device");
    EXPECT_EQ(testing::read_file(path), "new");
    EXPECT_FALSE(testing::temporary_file_beside(path));
  }
  // A folder flush that fails is the error; the new file stands.
  file_faults::fail_nth(Op::FolderFsync, 1, EIO);
  auto unflushed = StagedFile::write(path, "flushed?");
  ASSERT_TRUE(unflushed.has_value());
  EXPECT_EQ(unflushed->put_in_place().error(), "Input/output error");
  file_faults::reset();
  EXPECT_EQ(testing::read_file(path), "flushed?");
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

// Staged bytes dropped while their flush waits on a slow disk go at once:
// the drop does not wait for the flush of a file it deletes, the flush ends
// later on its own thread, and nothing is left behind either way.
TEST(StagedFile, ADroppedFileDoesNotWaitForItsFlush) {
  testing::TempDir dir;
  const auto path = dir / "f.txt";
  ASSERT_TRUE(write_file_atomic(path, "old").has_value());
  using file_faults::Op;
  file_faults::reset();
  file_faults::hold(Op::Fsync);
  auto staged = StagedFile::write(path, std::string(1 << 20, 'x'));
  ASSERT_TRUE(staged.has_value()) << staged.error();
  ASSERT_TRUE(testing::wait_until([] { return file_faults::held_calls(Op::Fsync) == 1; }));
  std::atomic<bool> dropped{false};
  std::thread dropper([&] {
    std::optional<StagedFile> held(std::move(*staged));
    held.reset();
    dropped = true;
  });
  const bool returned = testing::wait_until([&] { return dropped.load(); }, std::chrono::seconds(20));
  EXPECT_TRUE(returned) << "the drop waited for the flush";
  // Dropped while the flush is still held, its file is gone already.
  EXPECT_EQ(file_faults::held_calls(Op::Fsync), 1);
  EXPECT_FALSE(testing::temporary_file_beside(path));
  file_faults::reset();
  dropper.join();
  EXPECT_TRUE(testing::wait_until([] { return file_faults::held_calls(Op::Fsync) == 0; }));
  EXPECT_EQ(testing::read_file(path), "old");

  // One put in place waits for its flush, held as long as the disk takes.
  file_faults::hold(Op::Fsync);
  auto placed = StagedFile::write(path, "new");
  ASSERT_TRUE(placed.has_value());
  std::thread release([] {
    testing::wait_until([] { return file_faults::held_calls(Op::Fsync) == 1; });
    file_faults::release(Op::Fsync);
  });
  EXPECT_TRUE(placed->put_in_place().has_value());
  release.join();
  file_faults::reset();
  EXPECT_EQ(testing::read_file(path), "new");
  EXPECT_FALSE(testing::temporary_file_beside(path));
}

// What a command replaced goes back when a later step of it fails.
TEST(FileBefore, RestoresTheBytesOrTheAbsence) {
  testing::TempDir dir;
  const auto kept = dir.write("kept.txt", "before");
  const auto before = FileBefore::of(kept, 1024);
  ASSERT_TRUE(write_file_atomic(kept, "after").has_value());
  ASSERT_TRUE(before.restore().has_value());
  EXPECT_EQ(testing::read_file(kept), "before");

  const auto fresh = dir / "fresh.txt";
  const auto none = FileBefore::of(fresh, 1024);
  ASSERT_TRUE(write_file_atomic(fresh, "new").has_value());
  ASSERT_TRUE(none.restore().has_value());
  EXPECT_FALSE(std::filesystem::exists(fresh));
}

struct stat status_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// A target whose bytes another write of the same step holds becomes another
// name of that file; one whose bytes lie in a file on disk becomes another
// name of it only while that file is still the one read, ours and of the
// target's mode. Otherwise the bytes are written.
TEST(WriteFilesAtomic, LinksTheFileThatHoldsTheBytesWhereItSafelyCan) {
  testing::TempDir dir;
  const auto active = dir / "active.json";
  const auto dated = dir / "100.json";
  const AtomicWrite pair[] = {{.path = dated, .bytes = "config", .same_as_write = 1}, {.path = active, .bytes = "config"}};
  const auto identities = write_files_atomic(pair);
  ASSERT_TRUE(identities.has_value());
  EXPECT_EQ(testing::read_file(dated), "config");
  EXPECT_EQ(status_of(dated).st_ino, status_of(active).st_ino);
  EXPECT_EQ(status_of(dated).st_mode & 0777, 0600u);
  EXPECT_EQ(identities->at(1), file_identity(active));

  const auto source = dir / "store.json";
  const auto other = dir / "other.json";
  const auto backup = dir / "store.backup.json";
  struct Case {
    const char* name;
    std::function<void()> after_read;
    bool linked;
  };
  const Case cases[] = {
      {"unchanged", [] {}, true},
      {"written since it was read", [&] { std::ofstream(source, std::ios::app) << "more"; }, false},
      {"readable by others", [&] { ::chmod(source.c_str(), 0644); }, false},
      {"replaced by a link", [&] {
         std::filesystem::remove(source);
         std::filesystem::create_symlink(other, source);
       }, false},
      {"gone", [&] { std::filesystem::remove(source); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(source);
    ASSERT_TRUE(write_file_atomic(source, "old store").has_value());
    ASSERT_TRUE(write_file_atomic(other, "other").has_value());
    const auto read = read_file_identified(source, 1024);
    ASSERT_TRUE(read.has_value());
    c.after_read();
    AtomicWrite write{backup, read->bytes};
    write.same_as_file.emplace(source, read->identity, false);
    ASSERT_TRUE(write_files_atomic(std::span(&write, 1)).has_value());
    EXPECT_EQ(testing::read_file(backup), "old store");
    EXPECT_EQ(status_of(backup).st_mode & 0777, 0600u);
    EXPECT_EQ(std::filesystem::exists(source) && status_of(backup).st_ino == status_of(source).st_ino, c.linked);
    EXPECT_FALSE(testing::temporary_file_beside(backup));
  }
}

TEST(RemoveStaleTemporaries, RemovesOnlyTheTargetsOwnTemporaryFiles) {
  testing::TempDir dir;
  const auto target = dir / "store.json";
  dir.write("store.json", "kept");
  dir.write("store.json.tmp", "old fixed name");
  dir.write("store.json.a1B2c3.tmp", "left by a killed save");
  for (const auto* other :
       {"store.json.backups.tmp", "store.json.a1-2c3.tmp", "other.json.a1B2c3.tmp", "store.json.a1B2c3"})
    dir.write(other, "");
  remove_stale_temporaries(target);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"other.json.a1B2c3.tmp", "store.json", "store.json.a1-2c3.tmp",
                                            "store.json.a1B2c3", "store.json.backups.tmp"}));
}

TEST(RemoveStaleTemporaries, InAFolderRemovesEveryWritesTemporaryFileAndNothingElse) {
  testing::TempDir dir;
  dir.write("active.json.a1B2c3.tmp", "left by a killed write");
  dir.write("1700000000.json.Zz09aQ.tmp", "");
  dir.write("active.json", "kept");
  for (const auto* other :
       {"notes.tmp", ".a1B2c3.tmp", "x.a1-2c3.tmp", "x.a1B2c3", "x.a1B2c3d.tmp", "sub/y.a1B2c3.tmp"})
    dir.write(other, "");
  std::filesystem::create_directory(dir / "folder.a1B2c3.tmp");
  std::filesystem::create_symlink(dir / "active.json", dir / "link.a1B2c3.tmp");
  remove_stale_temporaries_in(dir.path());
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".a1B2c3.tmp", "active.json", "folder.a1B2c3.tmp", "link.a1B2c3.tmp",
                                            "notes.tmp", "sub", "x.a1-2c3.tmp", "x.a1B2c3", "x.a1B2c3d.tmp"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "sub" / "y.a1B2c3.tmp"));
}

TEST(CreateOrRepairPrivateDir, TightensALooseFolderButNotTheFoldersAbove) {
  testing::TempDir dir;
  const auto inner = dir / "subscriptions";
  std::filesystem::create_directory(inner);
  ::chmod(inner.c_str(), 0755);
  ::chmod(dir.path().c_str(), 0755);
  ASSERT_TRUE(create_or_repair_private_dir(inner).has_value());
  struct stat st {};
  ::stat(inner.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::stat(dir.path().c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // A link in the folder's place is not followed to change its target.
  const auto elsewhere = dir / "elsewhere";
  std::filesystem::create_directory(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  std::filesystem::create_directory_symlink(elsewhere, dir / "linked");
  ASSERT_TRUE(create_or_repair_private_dir(dir / "linked").has_value());
  ::stat(elsewhere.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(ReadFileLimited, RefusesLargerFiles) {
  testing::TempDir dir;
  auto path = dir.write("f", "12345");
  EXPECT_EQ(read_file_limited(path, 5).value(), "12345");
  EXPECT_FALSE(read_file_limited(path, 4).has_value());
  EXPECT_FALSE(read_file_limited(dir.path(), 100).has_value());
}

TEST(ReadFileLimited, LeavesRoomPastTheEnd) {
  testing::TempDir dir;
  // Empty, small, and large enough for the buffer to ask for huge pages.
  std::string large(9 << 20, 'x');
  for (std::size_t i = 0; i < large.size(); i += 4093) large[i] = static_cast<char>('a' + i % 26);
  for (const std::string& content : {std::string(), std::string("12345"), large}) {
    const auto path = dir.write("f", content);
    const auto text = read_file_limited(path, content.size());
    ASSERT_TRUE(text.has_value()) << content.size();
    EXPECT_TRUE(*text == content) << content.size();
    EXPECT_GE(text->capacity() - text->size(), k_read_spare_bytes) << content.size();
  }
}

TEST(CreatePrivateDirs, FailsWhereAFileStandsInTheWay) {
  testing::TempDir dir;
  auto file = dir.write("taken", "keep");
  auto result = create_private_dirs(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File exists");
  EXPECT_FALSE(create_private_dirs(file / "below").has_value());
  EXPECT_TRUE(create_private_dirs(dir / "a" / "b").has_value());
  EXPECT_TRUE(create_private_dirs(dir / "a" / "b").has_value());  // already there
}

TEST(Utf8, TellsValidFromInvalid) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
  for (std::string_view bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

// Long ASCII runs are checked several bytes at a time: a bad byte or a
// sequence at any offset of such a run, or across its edge, still counts.
TEST(Utf8, ChecksEveryByteOfLongTexts) {
  const std::string run(83, 'a');  // past eight and two runs of thirty-two
  for (std::size_t at = 0; at <= run.size(); ++at) {
    SCOPED_TRACE(at);
    for (std::string_view bad : {"\xff", "\xc0\x80", "\xe4\xb8"}) {
      auto text = run;
      text.insert(at, bad);
      EXPECT_FALSE(is_valid_utf8(text));
    }
    auto good = run;
    good.insert(at, "中😀");
    EXPECT_TRUE(is_valid_utf8(good));
  }
}

}  // namespace
}  // namespace brevanto
