/*
 * Tests the log folder's upkeep and reading: file names by hour, pruning by age and by total size,
 * reading the last lines, and finding or truncating a core's log. A FakeClock fixes the time, and
 * make_file sets sizes and write times relative to it, so the limits can be met to the byte and
 * the second. Tests that touch files work in a TempDir of their own and mostly compare the names
 * left in it.
 */
#include "log/app_log_files.hpp"

#include <gtest/gtest.h>

#include <set>

#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using testing::FakeClock;
using testing::TempDir;

// Half an hour into hour 490,000 since the epoch, so dividing by 3,600,000 ms gives k_hour, the
// number in the current file names.
constexpr std::int64_t k_now_ms = 490'000LL * 3'600'000 + 1'800'000;
constexpr std::uint64_t k_hour = 490'000;
constexpr std::uint64_t k_gib = 1ull << 30;

// A log file of `size` bytes (sparse: nothing is written) last written `age` ago.
fs::path make_file(const TempDir& dir, std::string_view name, std::uint64_t size, seconds age, const Clock& clock) {
  auto path = dir.write(name, "");
  fs::resize_file(path, size);
  // File times use their own clock, hence the conversion. A negative age puts the write time in
  // the future.
  fs::last_write_time(path, std::chrono::file_clock::from_sys(clock.now() - age));
  return path;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

TEST(LogFileName, PadsTheHourToTenDigits) {
  EXPECT_EQ(log_file_name("app", 490'000), "app-0000490000.log");
  EXPECT_EQ(log_file_name("sing-box", 0), "sing-box-0000000000.log");
  // One millisecond before the epoch gives hour 0, not a negative number.
  FakeClock before_epoch(-1);
  EXPECT_EQ(log_file_path("/logs", "xray", before_epoch), fs::path("/logs/xray-0000000000.log"));
  FakeClock clock(k_now_ms);
  EXPECT_EQ(log_file_path("/logs", "app", clock), fs::path("/logs/app-0000490000.log"));
}

TEST(PruneLogFiles, DeletesLogFilesOlderThanSevenDaysOnly) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  const seconds week(k_log_max_age_secs);
  make_file(dir, "app-0000489800.log", 10, week + seconds(86400), clock);
  // One second past the limit is enough to be deleted, and the name, which holds no hour, does not
  // matter. The next file is exactly a week old and stays.
  make_file(dir, "panic.log", 10, week + seconds(1), clock);
  make_file(dir, "app-0000489832.log", 10, week, clock);
  make_file(dir, "future.log", 10, -seconds(3600), clock);
  make_file(dir, "old.txt", 10, week * 2, clock);
  // The suffix is matched in lower case, and a file named just ".log" does not count as a log
  // file.
  make_file(dir, "old.LOG", 10, week * 2, clock);
  make_file(dir, ".log", 10, week * 2, clock);
  fs::create_directory(dir / "folder.log");
  // Set after the folder is created, so that its age alone would qualify it for deletion.
  fs::last_write_time(dir / "folder.log", std::chrono::file_clock::from_sys(clock.now() - week * 2));
  // The link's target is two weeks old, so following the link would make it look expired; both
  // link and target must stay.
  fs::create_symlink(dir / "old.txt", dir / "link.log");

  ASSERT_TRUE(prune_log_files(dir.path(), clock).has_value());
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"app-0000489832.log", "future.log", "old.txt", "old.LOG",
                                                          ".log", "folder.log", "link.log"}));
}

TEST(PruneLogFiles, DeletesTheOldestAboveOneGibButNeverTheCurrentHoursFiles) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  // The current hour's files are the oldest here and alone exceed the limit.
  for (auto source : {"app", "sing-box", "xray", "mihomo"}) {
    // Four files of 256 MiB and one byte exceed 1 GiB by 4 bytes. The total thus stays too high
    // even after the other logs are gone, and these survive because of their names, not their age.
    make_file(dir, log_file_name(source, k_hour), k_gib / 4 + 1, seconds(5000), clock);
  }
  make_file(dir, "a.log", k_gib / 4, seconds(4000), clock);
  make_file(dir, "b.log", k_gib / 4, seconds(3000), clock);
  make_file(dir, "c.log", k_gib / 4, seconds(3000), clock);
  // Larger and older than the logs, yet it must stay because it is not a log file.
  make_file(dir, "unrelated.bin", 5 * k_gib, seconds(9000), clock);

  ASSERT_TRUE(prune_log_files(dir.path(), clock).has_value());
  auto left = names_in(dir.path());
  for (auto source : {"app", "sing-box", "xray", "mihomo"}) EXPECT_TRUE(left.contains(log_file_name(source, k_hour)));
  EXPECT_FALSE(left.contains("a.log"));
  EXPECT_FALSE(left.contains("b.log"));
  EXPECT_FALSE(left.contains("c.log"));
  EXPECT_TRUE(left.contains("unrelated.bin"));
}

TEST(PruneLogFiles, StopsOnceTheTotalIsAtMostOneGib) {
  struct Case {
    std::string_view name;
    std::uint64_t newest_size;
    std::set<std::string> left;
  };
  // The other two files have 256 MiB each, so half a GiB brings the total to exactly the limit.
  // One byte more costs the oldest file, and the rest then fits.
  const Case cases[] = {
      {"exactly one GiB deletes nothing", k_gib / 2, {"old.log", "mid.log", "new.log"}},
      {"one byte more deletes the oldest", k_gib / 2 + 1, {"mid.log", "new.log"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock(k_now_ms);
    make_file(dir, "old.log", k_gib / 4, seconds(300), clock);
    make_file(dir, "mid.log", k_gib / 4, seconds(200), clock);
    make_file(dir, "new.log", c.newest_size, seconds(100), clock);
    ASSERT_TRUE(prune_log_files(dir.path(), clock).has_value());
    EXPECT_EQ(names_in(dir.path()), c.left);
  }
}

TEST(PruneLogFiles, SucceedsOnAMissingFolderAndFailsOnOneItCannotList) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  EXPECT_TRUE(prune_log_files(dir / "missing", clock).has_value());
  // An ordinary file in the folder's place exists but cannot be listed, which is an error, unlike
  // a missing folder.
  auto result = prune_log_files(dir.write("file", "x"), clock);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), std::errc::not_a_directory);
}

TEST(ReadLogTail, ReturnsTheLastLinesOfTheLast256KiB) {
  TempDir dir;
  // Longer than 256 KiB: the tail starts inside a line, which is dropped.
  std::string big(300 * 1024, 'x');
  // Covers a CRLF ending, a byte that is not valid UTF-8, an empty line and a final newline. The
  // invalid byte becomes U+FFFD (EF BF BD), the empty line is kept, and the final newline adds no
  // further line.
  big += "\nline one\r\nline \xff two\n\nlast\n";
  auto path = dir.write("big.log", big);

  auto tail = read_log_tail(path, 10);
  EXPECT_EQ(tail.path, path);
  EXPECT_EQ(tail.lines, (std::vector<std::string>{"line one", "line \xEF\xBF\xBD two", "", "last"}));
  EXPECT_EQ(read_log_tail(path, 2).lines, (std::vector<std::string>{"", "last"}));

  auto small = dir.write("small.log", "first\nsecond");
  // A file that fits whole keeps its first line, and a last line without a newline still counts.
  EXPECT_EQ(read_log_tail(small, 10).lines, (std::vector<std::string>{"first", "second"}));
  EXPECT_TRUE(read_log_tail(dir / "missing.log", 10).lines.empty());
}

TEST(CoreLog, FindsTheCurrentHourFileThenTheRememberedOne) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  CoreLogRecord core{.kind = "singbox", .log_dir = dir.path(), .log_file = dir / "remembered.log"};
  // The remembered path is returned although no such file exists; once the current hour's file is
  // there, it wins. The kind "singbox" is looked up under the file name "sing-box".
  EXPECT_EQ(core_log_path(core, clock), dir / "remembered.log");
  auto current = dir.write(log_file_name("sing-box", k_hour), "a\nb\n");
  EXPECT_EQ(core_log_path(core, clock), current);
  EXPECT_EQ(read_core_log_tail(core, 1, clock)->lines, std::vector<std::string>{"b"});
  // With neither a current file nor a remembered path there is no result.
  EXPECT_FALSE(core_log_path(CoreLogRecord{.kind = "xray", .log_dir = dir.path()}, clock).has_value());
  EXPECT_FALSE(read_core_log_tail(CoreLogRecord{.kind = "xray"}, 1, clock).has_value());
}

TEST(CoreLog, TruncatesOnlyAFileThatExists) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  CoreLogRecord core{.kind = "mihomo", .log_file = dir / "core.log"};
  // A missing file counts as success and must not be created by the call.
  EXPECT_TRUE(truncate_core_log(core, clock).has_value());
  EXPECT_FALSE(fs::exists(dir / "core.log"));

  dir.write("core.log", "old lines\n");
  EXPECT_TRUE(truncate_core_log(core, clock).has_value());
  EXPECT_EQ(fs::file_size(dir / "core.log"), 0u);

  // A folder at the log's path exists but cannot be truncated, which brings out the error text
  // with path and reason.
  fs::create_directory(dir / "folder.log");
  auto failed = truncate_core_log(CoreLogRecord{.kind = "mihomo", .log_file = dir / "folder.log"}, clock);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "clear core log " + (dir / "folder.log").string() + ": Is a directory");
}

}  // namespace
}  // namespace brevanto
