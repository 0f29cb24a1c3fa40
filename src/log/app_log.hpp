// The application log: the one logging call of the program. Entries go to an
// in-memory ring (paged by the UI) and to per-hour files written by a writer
// thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

class Clock;

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "trace", "debug", "info", "warn", "error".
std::string_view serialize_log_level(LogLevel level);
inline std::string_view log_level_text(LogLevel level) { return serialize_log_level(level); }

// Reads a level typed by a user: trims white space, ignores ASCII case, and
// takes "warning" for warn. Anything else is none.
std::optional<LogLevel> parse_log_level(std::string_view text);

struct AppLogEntry {
  std::uint64_t id = 0;    // from 1, never reused within a process
  std::int64_t ts_ms = 0;  // wall clock, ms since the Unix epoch (0 before it)
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;  // as given; escaped only in file lines
};

// One page of the ring.
struct AppLogPage {
  std::vector<AppLogEntry> entries;  // oldest first
  std::uint64_t cursor = 0;          // pass as after_id to continue after this page
};

inline constexpr std::size_t k_app_log_ring_capacity = 2000;
inline constexpr std::size_t k_app_log_queue_capacity = 2048;
inline constexpr std::uint64_t k_app_log_file_max_bytes = 64ull << 20;

// The file line of an entry: "<ts_ms> [<level>] [<target>] <message>\n", with
// carriage returns dropped and line feeds written as "\n" so that one entry is
// always one line.
std::string format_log_line(const AppLogEntry& entry);

// The level filter and the text query of the log page. `query` is already
// lower-cased; it matches the message or the target, ignoring ASCII case.
bool text_matches_query(LogLevel min_level, std::optional<std::string_view> query, const AppLogEntry& entry);

// A log: the ring of the newest entries and the writer thread that appends
// them to the "app" file of the current hour. The program uses one per
// process (the free functions below); tests make their own with a fake clock.
class AppLog {
 public:
  struct Options {
    const Clock* clock = nullptr;  // stamps entries and picks the hour; null: the wall clock
    std::size_t queue_capacity = k_app_log_queue_capacity;
    std::chrono::milliseconds place_timeout{2000};  // warn/error wait this long for room in the queue
    std::chrono::milliseconds ack_timeout{2000};    // and then this long for their line
  };

  explicit AppLog(Options options);
  // Lets the writer finish what is queued, then stops it.
  ~AppLog();
  AppLog(const AppLog&) = delete;
  AppLog& operator=(const AppLog&) = delete;

  // Never fails towards the caller. trace, debug and info never wait (they
  // are dropped for the file when the queue is full); warn waits, bounded,
  // only for room in the queue; error waits, bounded, until its line is
  // written.
  void append(LogLevel level, std::string_view target, std::string message);
  // Creates the folder and makes the writer use it (after a retention pass).
  void configure(const std::filesystem::path& dir);
  // Returns once every earlier entry is written, or after the bounded wait.
  void flush();

  // A page of the ring. Without `after_id`, the newest `limit` matching
  // entries and the newest id ever given; with it, up to `limit` matching
  // entries after it and the id of the last entry examined.
  AppLogPage query(LogLevel min_level, std::size_t limit, std::optional<std::string_view> query,
                   std::optional<std::uint64_t> after_id) const;
  // Empties the ring; ids continue where they were.
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The process's log, created on first use with the wall clock; it lives until
// the process ends.
AppLog& process_app_log();

// Records an entry in the process's log.
void append_app_log(LogLevel level, std::string_view target, std::string message);
void append_app_log_str(LogLevel level, std::string_view target, std::string_view message);

// Points the process's log at its folder (created if missing). The first call
// also fixes app_log_dir().
void configure_app_log(const std::filesystem::path& dir);

// Waits (bounded) until every queued line has been written.
void flush_app_log();

// The first folder given to configure_app_log, or null before that. Set once
// and never changed, so it can be read from a crashing thread without a lock.
const std::filesystem::path* app_log_dir();

}  // namespace brevanto
