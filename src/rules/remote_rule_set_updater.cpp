/*
 * Keeps remote rule sets fresh in the background and deletes cache files that no set records. The
 * loop waits, cleans up once, then repeats passes. A pass copies the due ids out of the store,
 * lets a few threads refresh them, joins those threads and hands all replaced cache files to the
 * rule-apply callback in one call. The pass's result and success flag are shared by its threads
 * under one mutex. The loop blocks its caller until the sleep callback, which has no default and
 * must be set, answers false.
 */
#include "rules/remote_rule_set_updater.hpp"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "log/app_log.hpp"
#include "storage/builtin_rule_sets.hpp"

namespace brevanto::rules {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_remote_rules_log_target = "remote_rules";
constexpr std::chrono::milliseconds k_first_pass_delay{2'000};
constexpr std::chrono::milliseconds k_pass_pause{60'000};

// "disabled" and unrecognized text both end as none, so callers need one test for "no interval". "
// 12H " normalizes to "12h" and gives 43,200.
std::optional<std::int64_t> interval_seconds(std::string_view text) {
  const auto interval = normalize_update_interval(text);
  if (interval == "1h") return 3'600;
  if (interval == "12h") return 43'200;
  if (interval == "24h") return 86'400;
  return std::nullopt;
}

// Subtraction overflows only when the signs differ, so the sign of b tells the direction:
// INT64_MAX - (-1) stays at INT64_MAX. A plain signed subtraction would be undefined there.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

}  // namespace

bool remote_rule_set_due(const RuleSet& set, std::int64_t now) {
  if (!set.remote) return false;
  const auto interval = interval_seconds(set.remote->update_interval);
  // Tested before the missing-file check, so a disabled set stays untouched even when it has no
  // cached file.
  if (!interval) return false;
  if (set.remote->download_status == "downloading" || !set.remote->local_path) return true;
  // With "1h" and a last attempt at 10,000 the set is due from 13,600 on. Without a recorded
  // attempt the time counts from the epoch.
  const std::int64_t elapsed = set.remote->last_attempt ? saturating_sub(now, *set.remote->last_attempt) : now;
  return elapsed >= *interval;
}

std::vector<std::string> due_remote_rule_sets(storage::SharedStore store, std::int64_t now) {
  std::vector<std::string> ids;
  auto data = store.data.read();
  for (const auto& set : data->rule_sets)
    if (remote_rule_set_due(set, now)) ids.push_back(set.id);
  return ids;
}

// Paths are normalized here and again in the orphan scan; both sides must use the same form, or a
// file in use would look unreferenced.
std::set<fs::path> referenced_rule_set_cache_paths(storage::SharedStore store) {
  std::set<fs::path> paths;
  auto data = store.data.read();
  for (const auto& set : data->rule_sets)
    if (set.remote && set.remote->local_path) paths.insert(fs::path(*set.remote->local_path).lexically_normal());
  return paths;
}

std::expected<std::size_t, std::string> remove_orphaned_rule_set_caches(const fs::path& cache_dir,
                                                                        const OrphanScan& scan) {
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(ec.message());
  }
  std::vector<std::string> in_flight;
  // The dash closes the id: with "ab" in flight, "ab-1.srs" is spared but "abc-1.srs" is not.
  for (const auto& id : scan.downloading) in_flight.push_back(safe_rule_set_file_id(id) + "-");
  std::size_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = cache_dir / it->path().filename();
    const std::string ext = path.extension().string();
    if (ext != ".srs" && ext != ".json") continue;
    if (scan.referenced.contains(path.lexically_normal())) continue;
    std::error_code kind_ec;
    // symlink_status looks at the entry itself, so symbolic links are skipped like folders.
    if (!fs::is_regular_file(fs::symlink_status(path, kind_ec)) || kind_ec) continue;
    const std::string name = path.filename().string();
    // The core writes its conversion beside the file it reads.
    if (name.find(".decompiled-") != std::string::npos) continue;
    bool refreshing = false;
    for (const auto& prefix : in_flight) refreshing = refreshing || name.starts_with(prefix);
    if (refreshing) continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(path, time_ec);
    // Spares a cache file written after the referenced paths were collected, which would otherwise
    // look orphaned. A file whose time cannot be read is kept too.
    if (time_ec || written >= scan.started) continue;
    std::error_code rm_ec;
    if (fs::remove(path, rm_ec)) {
      ++removed;
    } else if (rm_ec) {
      append_app_log(LogLevel::Warn, k_remote_rules_log_target,
                     fmt::format("failed to remove orphaned cache {}: {}", path.string(), rm_ec.message()));
    }
  }
  if (ec) return std::unexpected(ec.message());
  return removed;
}

void clean_up_orphaned_rule_set_caches(const RemoteRuleUpdater& updater) {
  OrphanScan scan;
  scan.started = fs::file_time_type::clock::now();
  // Read before the referenced paths: a refresh that ends between the two reads is still in this
  // list, while in the other order it could be missing from both.
  scan.downloading = remote_rule_sets_downloading();
  scan.referenced = referenced_rule_set_cache_paths(updater.refresh.store);
  auto removed = remove_orphaned_rule_set_caches(storage::remote_rule_set_cache_dir(updater.refresh.data_dir), scan);
  if (!removed) {
    append_app_log(LogLevel::Warn, k_remote_rules_log_target,
                   fmt::format("orphaned cache cleanup failed: {}", removed.error()));
  } else if (*removed > 0) {
    append_app_log(LogLevel::Info, k_remote_rules_log_target,
                   fmt::format("removed {} orphaned cache file(s)", *removed));
  }
}

RemoteRulePass run_remote_rule_update_pass(const RemoteRuleUpdater& updater) {
  const std::int64_t now = std::max<std::int64_t>(updater.refresh.clock->now_secs(), 0);
  const auto due = due_remote_rule_sets(updater.refresh.store, now);
  RemoteRulePass pass;
  bool any_success = false;
  std::mutex mutex;
  std::atomic<std::size_t> next{0};
  // Each worker takes the next due id when its refresh ends, so a new
  // refresh starts as soon as one of the running ones finishes.
  auto worker = [&] {
    for (std::size_t i = next++; i < due.size(); i = next++) {
      try {
        auto done = refresh_remote_rule_set_now(updater.refresh, due[i]);
        std::lock_guard lock(mutex);
        if (done) {
          any_success = true;
          ++pass.refreshed;
          pass.superseded.insert(pass.superseded.end(), done->superseded.begin(), done->superseded.end());
        } else {
          append_app_log(LogLevel::Warn, k_remote_rules_log_target,
                         fmt::format("refresh {} failed: {}", due[i], done.error()));
        }
      } catch (const std::exception& e) {
        append_app_log(LogLevel::Warn, k_remote_rules_log_target, fmt::format("refresh task failed: {}", e.what()));
      }
    }
  };
  std::vector<std::thread> workers;
  // With 3 allowed and 2 due, two threads start; with none due, none. A max_parallel of 0 counts
  // as 1, or due sets would never be refreshed.
  const std::size_t n = std::min(std::max<std::size_t>(updater.max_parallel, 1), due.size());
  for (std::size_t k = 0; k < n; ++k) workers.emplace_back(worker);
  // The threads use this function's locals by reference, and the lines below read them without the
  // mutex, so all must have ended first.
  for (auto& t : workers) t.join();
  // Success decides, not the file list: a refresh that replaced no file still asks for an apply.
  if (any_success) updater.queue_rule_apply(pass.superseded);
  return pass;
}

void remote_rule_auto_loop(const RemoteRuleUpdater& updater) {
  if (!updater.sleep(k_first_pass_delay)) return;
  clean_up_orphaned_rule_set_caches(updater);
  do {
    run_remote_rule_update_pass(updater);
  } while (updater.sleep(k_pass_pause));
}

}  // namespace brevanto::rules
