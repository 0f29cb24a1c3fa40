/*
 * Tests AppLog from both of its ends: the in-memory ring that query() reads and the hour files
 * that a writer thread fills from a queue. Each append() gives the entry an id and a time from the
 * injected clock, keeps it in the ring and passes it on towards the writer. As the writer works on
 * its own thread, the tests call flush() or end the log's life before they read a log file. The
 * injected clocks make hours and timestamps exact, while the queue's timeouts run in real time.
 */
#include "log/app_log.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "log/app_log_files.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::TempDir;
using testing::read_file;

constexpr std::int64_t k_hour_ms = 3'600'000;
// 2025-ish, in the middle of an hour.
constexpr std::int64_t k_start_ms = 490'000 * k_hour_ms + 1'234'567;

// Files are numbered by whole hours since the epoch: for k_start_ms the division drops the
// 1'234'567 ms remainder and gives 490000, so the name is app-0000490000.log. The cast needs a
// time that is not negative.
fs::path app_file(const fs::path& dir, std::int64_t ms) {
  return dir / log_file_name("app", static_cast<std::uint64_t>(ms / k_hour_ms));
}

TEST(AppLogRing, GivesIdsFromOneAndKeepsTheNewest2000) {
  FakeClock clock(k_start_ms);
  AppLog log({.clock = &clock});
  // One more than the ring holds, so id 1 falls out and ids 2 to 2001 remain; the limit of 5000
  // below cannot bring back more than the 2000 kept.
  for (int i = 1; i <= 2001; ++i) log.append(LogLevel::Info, "app", "entry " + std::to_string(i));

  auto page = log.query(LogLevel::Trace, 5000, std::nullopt, std::nullopt);
  ASSERT_EQ(page.entries.size(), 2000u);
  EXPECT_EQ(page.entries.front().id, 2u);
  EXPECT_EQ(page.entries.back().id, 2001u);
  EXPECT_EQ(page.entries.back().message, "entry 2001");
  EXPECT_EQ(page.entries.back().ts_ms, k_start_ms);
  EXPECT_EQ(page.cursor, 2001u);

  log.clear();
  EXPECT_TRUE(log.query(LogLevel::Trace, 10, std::nullopt, std::nullopt).entries.empty());
  // clear() empties the ring but does not restart the ids: 2001 were given, so the next is 2002
  // and a cursor from before the clear stays behind the new entries.
  log.append(LogLevel::Info, "app", "after clear");
  EXPECT_EQ(log.query(LogLevel::Trace, 10, std::nullopt, std::nullopt).entries.at(0).id, 2002u);
}

TEST(AppLogRing, StampsZeroBeforeTheEpochAndIdsStayUniqueAcrossThreads) {
  FakeClock clock(-5000);
  AppLog log({.clock = &clock});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) log.append(LogLevel::Debug, "t", "x");
    });
  }
  for (auto& t : threads) t.join();
  auto page = log.query(LogLevel::Trace, 2000, std::nullopt, std::nullopt);
  ASSERT_EQ(page.entries.size(), 1000u);
  // Four threads with 250 entries each give ids 1 to 1000, and the ring must hold them in id
  // order. That needs the id and the place in the ring to be taken in one step; otherwise two
  // threads could store their entries the wrong way round.
  for (std::size_t i = 0; i < page.entries.size(); ++i) {
    EXPECT_EQ(page.entries[i].id, i + 1);
    EXPECT_EQ(page.entries[i].ts_ms, 0);
  }
}

TEST(FormatLogLine, KeepsEveryEntryOnOneLine) {
  struct Case {
    std::string_view name;
    AppLogEntry entry;
    std::string_view line;
  };
  // A CRLF pair becomes one escape, a lone LF does too, and a CR at the end vanishes, so three
  // lines of message come out as one with a literal backslash and n between them. The entry's id
  // is not part of the line.
  const Case cases[] = {
      {"plain", {1, 1700000000123, LogLevel::Info, "storage", "saved"}, "1700000000123 [info] [storage] saved\n"},
      {"line breaks", {2, 5, LogLevel::Warn, "app", "a\r\nb\nc\r"}, "5 [warn] [app] a\\nb\\nc\n"},
      {"negative time", {3, -7, LogLevel::Error, "x", ""}, "-7 [error] [x] \n"},
      {"target as is", {4, 0, LogLevel::Trace, "odd]\ntarget", "m"}, "0 [trace] [odd]\ntarget] m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_log_line(c.entry), c.line);
  }
}

// Lines logged before the folder is known (start-up's first ones) reach the
// file once it is configured, ahead of the later ones.
TEST(AppLogWriter, WritesAfterConfigureIntoTheFileOfTheHourEarlyLinesFirst) {
  TempDir tmp;
  const auto dir = tmp / "logs" / "nested";
  FakeClock clock(k_start_ms);
  AppLog log({.clock = &clock});

  log.append(LogLevel::Warn, "app", "before configure");
  log.configure(dir);
  log.append(LogLevel::Info, "app", "first\r\nsecond");
  log.append(LogLevel::Error, "core", "broken");
  log.flush();

  const auto first_hour = app_file(dir, k_start_ms);
  EXPECT_EQ(first_hour.filename(), "app-0000490000.log");
  EXPECT_EQ(read_file(first_hour), std::to_string(k_start_ms) + " [warn] [app] before configure\n" +
                                       std::to_string(k_start_ms) + " [info] [app] first\\nsecond\n" +
                                       std::to_string(k_start_ms) + " [error] [core] broken\n");
  // The ring keeps what the file escapes, and the early entry too.
  auto page = log.query(LogLevel::Trace, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].message, "before configure");
  EXPECT_EQ(page.entries[1].message, "first\r\nsecond");

  // Exactly one hour more takes the file number from 490000 to 490001, so the writer has to change
  // files, and the new one holds just the later line.
  clock.advance(std::chrono::hours(1));
  log.append(LogLevel::Warn, "app", "next hour");
  log.flush();
  const auto second_hour = app_file(dir, k_start_ms + k_hour_ms);
  EXPECT_NE(second_hour, first_hour);
  EXPECT_EQ(read_file(second_hour), std::to_string(k_start_ms + k_hour_ms) + " [warn] [app] next hour\n");
  EXPECT_EQ(fs::status(first_hour).permissions() & fs::perms::others_all, fs::perms::none);
}

TEST(AppLogWriter, AppendsAfterARestartAndStopsAHourFileAt64MiB) {
  TempDir tmp;
  FakeClock clock(k_start_ms);
  const auto hour_file = app_file(tmp.path(), k_start_ms);
  {
    // The inner scope ends the first log, and its file is read right after without a flush(), so
    // the destructor has to write what is still queued.
    AppLog log({.clock = &clock});
    log.configure(tmp.path());
    log.append(LogLevel::Warn, "app", "first run");
  }
  const std::string first_line = std::to_string(k_start_ms) + " [warn] [app] first run\n";
  ASSERT_EQ(read_file(hour_file), first_line);
  // Grown (sparsely) so that one short line fits and leaves 3 bytes: the size
  // found on reopening counts towards the cap.
  const std::string short_line = format_log_line({0, k_start_ms, LogLevel::Warn, "app", "short"});
  // The short line has 33 bytes, so the file is set to 36 bytes below the cap. After "short" 3
  // bytes remain and neither later line fits: even the one with an empty message takes 26.
  fs::resize_file(hour_file, k_app_log_file_max_bytes - short_line.size() - 3);

  AppLog log({.clock = &clock});
  log.configure(tmp.path());
  log.append(LogLevel::Warn, "app", "short");
  log.append(LogLevel::Warn, "app", "this line no longer fits");
  log.append(LogLevel::Warn, "a", "");
  log.flush();
  EXPECT_EQ(fs::file_size(hour_file), k_app_log_file_max_bytes - 3);
  std::string head(first_line.size(), '\0');
  // Reads just the start, as the file is now almost 64 MiB long; it shows that reopening appended
  // and did not truncate.
  std::ifstream(hour_file, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, first_line);

  // The cap counts for each file by itself, so a full hour does not stop the next one.
  clock.advance(std::chrono::hours(1));
  log.append(LogLevel::Warn, "app", "new hour");
  log.flush();
  EXPECT_EQ(read_file(app_file(tmp.path(), k_start_ms + k_hour_ms)),
            std::to_string(k_start_ms + k_hour_ms) + " [warn] [app] new hour\n");
}

TEST(AppLogWriter, ReportsOpenAndWriteFailuresOnStandardErrorAndGoesOn) {
  struct Case {
    std::string_view name;
    std::function<fs::path(const TempDir&)> make_dir;
    std::string_view expected;
  };
  // A regular file in the folder's place makes the open fail. /dev/full opens normally but fails
  // writes with "no space left", so a link to it under the current hour's name gets past the open
  // and reaches the write error.
  const Case cases[] = {
      {"folder is a file",
       [](const TempDir& t) { return t.write("not-a-folder", "x"); },
       "[brevanto][error][app_log] open "},
      {"disk full",
       [](const TempDir& t) {
         fs::create_symlink("/dev/full", t / log_file_name("app", k_start_ms / k_hour_ms));
         return t.path();
       },
       "[brevanto][error][app_log] write: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FakeClock clock(k_start_ms);
    AppLog log({.clock = &clock});
    log.configure(c.make_dir(tmp));
    ::testing::internal::CaptureStderr();
    log.append(LogLevel::Warn, "app", "one");
    // An error waits for its line and the warning is ahead of it in the queue, so both failures
    // are on standard error before the capture ends, without a flush().
    log.append(LogLevel::Error, "app", "two");
    const std::string err = ::testing::internal::GetCapturedStderr();
    std::size_t reports = 0;
    for (auto at = err.find(c.expected); at != std::string::npos; at = err.find(c.expected, at + 1)) ++reports;
    // One report for each entry: the first failure does not silence the second, and the ring still
    // gets both entries.
    EXPECT_EQ(reports, 2u) << err;
    EXPECT_EQ(log.query(LogLevel::Trace, 10, std::nullopt, std::nullopt).entries.size(), 2u);
  }
}

// A clock that stops the writer thread (any thread but the test's) while closed.
class GatedClock final : public Clock {
 public:
  explicit GatedClock(std::int64_t ms) : inner_(ms) {}
  std::chrono::system_clock::time_point now() const override {
    // The thread that built the clock passes straight through, so append() can stamp entries while
    // the writer is held.
    if (std::this_thread::get_id() != owner_) {
      std::unique_lock lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
    }
    return inner_.now();
  }
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      // The flag changes under the lock, so a waiter cannot miss it between its check and its
      // sleep.
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }

 private:
  FakeClock inner_;
  // Taken at construction, so the clock has to be built on the thread that runs the test.
  std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = true;
};

TEST(AppLogWriter, OnlyErrorsWaitForTheirLineAndWarningsGiveUpWhenTheQueueStaysFull) {
  TempDir tmp;
  GatedClock clock(k_start_ms);
  const auto wait = std::chrono::milliseconds(150);
  AppLog log({.clock = &clock, .place_timeout = wait, .ack_timeout = wait});
  log.configure(tmp.path());

  clock.close();
  const auto elapsed = [](auto&& fn) {
    // Uses the real steady clock, as the gated one does not move by itself.
    const auto start = std::chrono::steady_clock::now();
    fn();
    return std::chrono::steady_clock::now() - start;
  };
  // Taken by the writer, which then blocks on the clock.
  log.append(LogLevel::Info, "app", "held");
  // The queue has room: a burst of warnings is placed at once, while an error
  // waits for its line, which never comes.
  EXPECT_LT(elapsed([&] {
              for (int i = 0; i < 100; ++i) log.append(LogLevel::Warn, "app", "queued warning");
            }),
            wait);
  EXPECT_GE(elapsed([&] { log.append(LogLevel::Error, "app", "queued error"); }), wait);
  // 100 warnings and 1 error are queued already, so counting from 101 fills exactly the places
  // left.
  for (std::size_t i = 101; i < k_app_log_queue_capacity; ++i) log.append(LogLevel::Debug, "app", "filler");
  // With the queue full, an info entry is dropped without a wait, while a warning or an error
  // first waits for a place.
  EXPECT_LT(elapsed([&] { log.append(LogLevel::Info, "app", "dropped info"); }), wait);
  EXPECT_GE(elapsed([&] { log.append(LogLevel::Warn, "app", "dropped warning"); }), wait);
  EXPECT_GE(elapsed([&] { log.append(LogLevel::Error, "app", "dropped error"); }), wait);
  // The gate has to open before flush(), which depends on the writer getting through the queue.
  clock.open();
  log.flush();

  const std::string file = read_file(app_file(tmp.path(), k_start_ms));
  EXPECT_NE(file.find("held"), std::string::npos);
  EXPECT_NE(file.find("queued warning"), std::string::npos);
  EXPECT_NE(file.find("queued error"), std::string::npos);
  // The three dropped entries have no line but did get ids. With the held entry and a full queue,
  // the last id is the capacity plus 4.
  EXPECT_EQ(file.find("dropped"), std::string::npos);
  // Every entry is in the ring all the same.
  EXPECT_EQ(log.query(LogLevel::Trace, 1, std::nullopt, std::nullopt).cursor, k_app_log_queue_capacity + 4);
}

TEST(AppLogWriter, ABurstOfWarningsLargerThanTheQueueReachesTheFileWholeAndInOrder) {
  TempDir tmp;
  FakeClock clock(k_start_ms);
  constexpr int burst_size = 1000;
  // Far longer than the burst takes: a warning that gives up shows as a gap.
  AppLog log({.clock = &clock, .queue_capacity = 16, .place_timeout = std::chrono::seconds(60)});
  log.configure(tmp.path());
  // 1000 entries meet 16 places, so a warning that finds the queue full has to wait for the writer
  // instead of being dropped.
  for (int i = 0; i < burst_size; ++i) log.append(LogLevel::Warn, "storage", "item " + std::to_string(i));
  log.flush();

  std::string expected;
  for (int i = 0; i < burst_size; ++i) {
    expected += format_log_line({0, k_start_ms, LogLevel::Warn, "storage", "item " + std::to_string(i)});
  }
  EXPECT_EQ(read_file(app_file(tmp.path(), k_start_ms)), expected);
}

TEST(ParseLogLevel, ReadsNamesLoosely) {
  struct Case {
    std::string_view text;
    std::optional<LogLevel> level;
  };
  // Case and blanks at either end do not matter, the wide space U+3000 included, and "warning" is
  // a second name for warn. Empty text, an unknown word or a blank inside a word gives no level
  // rather than a default.
  const Case cases[] = {
      {"trace", LogLevel::Trace},  {"DEBUG", LogLevel::Debug}, {" Info\t", LogLevel::Info},
      {"warn", LogLevel::Warn},    {"\u3000WARNING ", LogLevel::Warn}, {"error", LogLevel::Error},
      {"", std::nullopt},          {"fatal", std::nullopt},    {"in fo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_log_level(c.text), c.level);
  }
}

}  // namespace
}  // namespace brevanto
