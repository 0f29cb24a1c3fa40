// Reads back what the process's application log received, for tests that
// check the log lines a behaviour produces. Tests clear the ring first.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/app_log.hpp"

namespace brevanto::testing {

inline void clear_app_log() { process_app_log().clear(); }

// The messages of `target` at `level` or above, oldest first.
inline std::vector<std::string> app_log_messages(std::string_view target, LogLevel level = LogLevel::Trace) {
  std::vector<std::string> out;
  const auto page = process_app_log().query(level, k_app_log_ring_capacity, std::nullopt, std::nullopt);
  for (const auto& entry : page.entries)
    if (entry.target == target) out.push_back(entry.message);
  return out;
}

}  // namespace brevanto::testing
