// Remote rule sets: the reading of a set's refresh interval, the status event,
// the cache-file naming, and the refresh of one set (download, check, cache,
// record), which the command and the scheduled updater both run. What a
// refresh needs of the running program arrives in a RemoteRuleSetEnv, so this
// area never reaches up to the application layer.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "domain/rule.hpp"
#include "storage/shared_store.hpp"

namespace brevanto::rules {

// "1h", "12h", "24h" or "disabled" after trimming and ASCII lower-casing;
// anything else gives none.
std::optional<std::string> normalize_update_interval(std::string_view text);

inline constexpr std::string_view k_remote_rule_set_status_event = "remote-rule-set-status";
// {"id", "status", "error"} in this order; error null when none.
std::string remote_rule_set_status_json(std::string_view id, std::string_view status,
                                        const std::optional<std::string>& error);

// The rule set's id with every character but ASCII letters, digits and "-"
// replaced by "_".
std::string safe_rule_set_file_id(std::string_view id);

// The ids of sets whose refresh is under way, process-wide: one set is never
// refreshed twice at once, whoever asks.
bool remote_rule_set_downloading(std::string_view id);
std::set<std::string> remote_rule_sets_downloading();

using RuleSetDownloader =
    std::function<std::expected<std::string, std::string>(const std::string& url, std::optional<std::uint16_t> proxy_port)>;

// What a refresh uses of the running program.
struct RemoteRuleSetEnv {
  storage::SharedStore store;
  std::filesystem::path data_dir;
  const Clock* clock = &system_clock();
  std::function<bool()> core_running = [] { return false; };
  // The GET of one file; through the local proxy on `proxy_port` when given.
  RuleSetDownloader download;
  // Sends one event to the page; failures are the sender's to drop.
  std::function<void(std::string_view event, std::string payload_json)> emit = [](std::string_view, std::string) {};
  // The sing-box executable for the SRS check, or none.
  std::function<std::optional<std::filesystem::path>()> core_binary = [] {
    return std::optional<std::filesystem::path>();
  };
  std::chrono::milliseconds core_check_timeout{60'000};
};

struct RemoteRuleSetRefresh {
  RuleSet set;                                    // as stored after the refresh
  std::vector<std::filesystem::path> superseded;  // the cache file it replaced (0 or 1)
};

// Refreshes one remote set. Blocking (network, files, the core check): run
// it on the blocking pool. Announces "downloading", then "ready" or "error"
// with the status event once the attempt is recorded.
std::expected<RemoteRuleSetRefresh, std::string> refresh_remote_rule_set_now(const RemoteRuleSetEnv& env,
                                                                             std::string_view id);

}  // namespace brevanto::rules
