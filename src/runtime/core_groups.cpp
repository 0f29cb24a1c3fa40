/*
 * Keeps a small JSON record of the process groups led by cores, so that a later run can end what
 * an earlier one left behind. Noting and forgetting a group each read the whole file, change the
 * list and write it back under one mutex. end_leftover_core_groups must run before this run notes
 * its own cores, since it goes through every entry and then empties the record. Write failures are
 * logged, not returned.
 */
#include "runtime/core_groups.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "log/app_log.hpp"
#include "platform/leftover_groups.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t k_record_max_bytes = 1024 * 1024;

// A pid can be given to a new process later, so the start time and the boot are kept beside it to
// tell the recorded leader from a newcomer with the same number.
struct Entry {
  pid_t pid = 0;
  std::uint64_t start_ticks = 0;
  std::string boot_id;
};

// The main core and the sidecars start and stop apart; their changes of the
// one file are serialised here.
std::mutex& record_mutex() {
  static std::mutex mutex;
  return mutex;
}

// An unreadable record reads as empty: nothing in it could be trusted to
// name our processes.
std::vector<Entry> read_entries(const fs::path& path) {
  std::vector<Entry> entries;
  auto bytes = read_file_limited(path, k_record_max_bytes);
  if (!bytes) return entries;
  // Parsed without exceptions: broken text gives a discarded value, which is not an object and
  // fails the next check.
  const auto doc = nlohmann::json::parse(*bytes, nullptr, false);
  if (!doc.is_object() || !doc.contains("groups") || !doc["groups"].is_array()) return entries;
  for (const auto& g : doc["groups"]) {
    if (!g.is_object()) continue;
    // A missing field reads as null and fails the type checks below, so one bad entry is skipped
    // and the others are kept.
    const auto pid = g.value("pid", nlohmann::json());
    const auto pgid = g.value("pgid", nlohmann::json());
    const auto start = g.value("start_ticks", nlohmann::json());
    const auto boot = g.value("boot_id", nlohmann::json());
    // Only group leaders are recorded, so pgid must equal pid; a negative pid is not an unsigned
    // number and is refused too.
    if (!pid.is_number_unsigned() || pgid != pid || !start.is_number_unsigned() || !boot.is_string()) continue;
    entries.push_back({pid.get<pid_t>(), start.get<std::uint64_t>(), boot.get<std::string>()});
  }
  return entries;
}

void write_entries(const fs::path& path, const std::vector<Entry>& entries) {
  std::error_code ec;
  // An empty list is stored as no file at all.
  if (entries.empty()) {
    fs::remove(path, ec);
    if (ec) append_app_log(LogLevel::Warn, "core", "remove " + path.string() + ": " + ec.message());
    return;
  }
  auto groups = nlohmann::json::array();
  for (const auto& e : entries)
    groups.push_back({{"pid", e.pid}, {"pgid", e.pid}, {"start_ticks", e.start_ticks}, {"boot_id", e.boot_id}});
  if (auto written = write_file_atomic(path, nlohmann::json{{"groups", groups}}.dump(2) + "\n"); !written)
    append_app_log(LogLevel::Warn, "core", "cannot record the core's process group: " + written.error());
}

}  // namespace

fs::path core_group_record_path(const fs::path& data_dir) { return data_dir / "core-groups.json"; }

void note_core_group(const fs::path& data_dir, pid_t leader) {
  auto stamp = platform::process_stamp(leader);
  if (!stamp) return;  // ended already: the poll that notices it kills the group
  std::lock_guard lock(record_mutex());
  const auto path = core_group_record_path(data_dir);
  auto entries = read_entries(path);
  // An older entry with this pid is replaced, so the new leader is listed once, with its own start
  // time.
  std::erase_if(entries, [&](const Entry& e) { return e.pid == leader; });
  entries.push_back({leader, stamp->start_ticks, platform::boot_id()});
  write_entries(path, entries);
}

void forget_core_group(const fs::path& data_dir, pid_t leader) {
  std::lock_guard lock(record_mutex());
  const auto path = core_group_record_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto entries = read_entries(path);
  std::erase_if(entries, [&](const Entry& e) { return e.pid == leader; });
  write_entries(path, entries);
}

void end_leftover_core_groups(const fs::path& data_dir, const std::vector<fs::path>& core_dirs) {
  std::lock_guard lock(record_mutex());
  const auto path = core_group_record_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  remove_stale_temporaries(path);
  for (const auto& e : read_entries(path)) {
    const auto ended = platform::end_recorded_group({e.pid, e.start_ticks, e.boot_id}, core_dirs);
    for (auto pid : ended)
      append_app_log(LogLevel::Info, "core",
                     "ended process " + std::to_string(pid) + " left by a core (group " + std::to_string(e.pid) +
                         ") of an earlier run");
  }
  // Emptied whatever the calls above returned, which removes the file.
  write_entries(path, {});
}

}  // namespace brevanto::runtime
