// Log files: one per source and hour in the log folder, the retention pass
// that keeps the folder within 7 days and 1 GiB, and reading the tail of a
// proxy core's log.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/clock.hpp"

namespace brevanto {

// The sources that write per-hour files; each name begins its files' names.
inline constexpr std::string_view k_app_log_source = "app";
inline constexpr std::string_view k_core_log_sources[] = {"sing-box", "xray", "mihomo"};

inline constexpr std::int64_t k_log_max_age_secs = 7 * 24 * 3600;
inline constexpr std::uint64_t k_log_max_total_bytes = 1ull << 30;

// Whole hours since the Unix epoch; 0 before it.
std::uint64_t hour_number(std::chrono::system_clock::time_point t);

// "<source>-<hour, ten digits>.log", e.g. "app-0000490000.log".
std::string log_file_name(std::string_view source, std::uint64_t hour);

// The file of `source` for the clock's current hour inside `dir`.
std::filesystem::path log_file_path(const std::filesystem::path& dir, std::string_view source, const Clock& clock);

// Deletes ".log" files older than 7 days, then the oldest while the folder's
// log files add up to more than 1 GiB. The current hour's file of every source
// is never deleted: the writers hold it open, and a deleted open file would
// swallow their lines. A missing folder is success; a folder that cannot be
// listed is the error. Failed deletions are skipped silently.
std::expected<void, std::error_code> prune_log_files(const std::filesystem::path& dir, const Clock& clock);

// A proxy core's log, as the runtime records it for a running core.
struct CoreLogRecord {
  std::string kind;                               // "singbox", "xray" or "mihomo"
  std::optional<std::filesystem::path> log_dir;   // folder of its per-hour files; none when it has none
  std::optional<std::filesystem::path> log_file;  // a log file remembered for it; none when none
};

// The per-hour source name of a core kind: "singbox" writes "sing-box".
std::string_view core_log_source(std::string_view kind);

// The current hour's file in the record's folder when that file exists, else
// the remembered file, else none.
std::optional<std::filesystem::path> core_log_path(const CoreLogRecord& core, const Clock& clock);

struct LogTail {
  std::filesystem::path path;
  std::vector<std::string> lines;  // oldest first; empty when the file cannot be read
};

// At most the last `limit` lines of the file, from its last 256 KiB.
LogTail read_log_tail(const std::filesystem::path& path, std::size_t limit);

// The tail of the core's current log; none when it has no log file.
std::optional<LogTail> read_core_log_tail(const CoreLogRecord& core, std::size_t limit, const Clock& clock);

// Empties the core's current log file. Nothing to do (success) when it has
// none or the file is missing; a failure reads "clear core log <path>: <error>".
std::expected<void, std::string> truncate_core_log(const CoreLogRecord& core, const Clock& clock);

// Splits text into lines: a line ends at a line feed, a carriage return before
// it is dropped, and a final line feed starts no empty line.
std::vector<std::string> split_log_lines(std::string_view text);

}  // namespace brevanto
