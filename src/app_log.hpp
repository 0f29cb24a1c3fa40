// The application log: the one logging call of the program. Entries go to an
// in-memory ring (paged by the UI) and to per-hour files written by a writer
// thread.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view log_level_text(LogLevel level);

struct AppLogEntry {
  std::uint64_t id = 0;
  std::int64_t ts_ms = 0;  // wall clock, ms since the Unix epoch (0 before it)
  LogLevel level = LogLevel::Info;
  std::string target;
  std::string message;
};

// Records an entry; never fails towards the caller. Warnings and errors wait
// (bounded) until the writer has handled them.
void append_app_log(LogLevel level, std::string_view target, std::string message);
void append_app_log_str(LogLevel level, std::string_view target, std::string_view message);

// Points the writer at the log directory (created if missing).
void configure_app_log(const std::filesystem::path& dir);

// Waits (bounded) until every queued line has been written.
void flush_app_log();

}  // namespace brevanto
