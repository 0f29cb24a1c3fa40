// Minimal form of the application log: entries go to standard error only.
// The ring, the writer thread and the log files replace this.
#include "app_log.hpp"

#include <cstdio>
#include <mutex>

namespace brevanto {

std::string_view log_level_text(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return "trace";
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

void append_app_log(LogLevel level, std::string_view target, std::string message) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::fprintf(stderr, "[%.*s] [%.*s] %s\n", static_cast<int>(log_level_text(level).size()),
               log_level_text(level).data(), static_cast<int>(target.size()), target.data(), message.c_str());
}

void append_app_log_str(LogLevel level, std::string_view target, std::string_view message) {
  append_app_log(level, target, std::string(message));
}

void configure_app_log(const std::filesystem::path&) {}

void flush_app_log() {}

}  // namespace brevanto
