/*
 * Keeps the built-in rule sets backed by a usable file in the cache folder and their stored
 * metadata in step with it. Seeding works on a copy of the store's sets: the first pass repairs
 * names and missing cache files, installing a shipped copy where needed, and the second works out
 * the IP flag from file contents. The store takes the copy only if it differs. Resetting a single
 * set goes through `prepare_builtin_rule_set`, which shares the install and marking steps.
 * Failures leave a set as it stood, and some are logged as warnings.
 */
#include "rules/builtin_rule_set_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/file_io.hpp"
#include "base/program_resources.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "log/app_log.hpp"
#include "rules/rule_set_checks.hpp"
#include "rules/srs_reader.hpp"

namespace brevanto::rules {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view k_log_target = "builtin_rules";
// Cached files are downloads of at most 32 MiB or shipped files.
constexpr std::uintmax_t k_max_rule_set_file = 64 * 1024 * 1024;

// Names earlier versions gave the built-in sets; a name the user chose is
// never one of these.
constexpr std::array<std::string_view, 6> k_old_default_names = {
    "内置 国内ip",         "内置 海外网站",         "内置 国内站点",
    "geoip-cn · 国内 IP", "geosite-cn · 国内站点", "geolocation-!cn · 海外网站"};

void warn(std::string message) { append_app_log(LogLevel::Warn, k_log_target, std::move(message)); }

bool regular_file_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::optional<std::string> read_whole(const fs::path& path) {
  auto bytes = read_file_limited(path, k_max_rule_set_file);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Needs a set parsed with its rules kept, as the callers here do by passing true to `parse_srs`;
// without rules the answer is false. One rule with an IP condition is enough for true.
bool srs_contains_ip(const SrsRuleSet& set) {
  if (set.has_ad_guard || !set.rules) return false;
  return std::any_of(set.rules->begin(), set.rules->end(),
                     [](const json::Value& rule) { return json_rules_contain_ip_cidr(rule); });
}

fs::path stable_cache_file(const fs::path& data_dir, const storage::BuiltinRuleSetDef& def) {
  return storage::remote_rule_set_cache_dir(data_dir) / def.cache_file;
}

}  // namespace

// The order is the search order: folders under `resource_dir` win over the program's own.
std::vector<fs::path> rule_set_resource_dirs(const std::optional<fs::path>& resource_dir) {
  std::vector<fs::path> dirs;
  if (resource_dir) {
    dirs.push_back(*resource_dir / "resources" / "rule-sets");
    dirs.push_back(*resource_dir / "rule-sets");
  }
  // The running program's own resources: a build folder's copy or the installed one.
  if (const auto& own = program_resource_dir(); own && own != resource_dir) dirs.push_back(*own / "rule-sets");
  return dirs;
}

std::optional<fs::path> install_resource_rule_set(const fs::path& data_dir, const std::vector<fs::path>& resource_dirs,
                                                  const storage::BuiltinRuleSetDef& def) {
  const std::string file(def.cache_file);
  std::optional<std::string> bytes;
  for (const auto& dir : resource_dirs) {
    // The first folder with a readable copy settles the choice. If that copy then fails
    // validation, the install ends without trying later folders.
    if ((bytes = read_whole(dir / file))) break;
  }
  if (!bytes) return std::nullopt;
  if (bytes->size() < 3 || bytes->compare(0, 3, "SRS") != 0) {
    warn(fmt::format("bundled {} is not a binary SRS; skipping", file));
    return std::nullopt;
  }
  // Parsed only to validate, before anything is written, so a bad shipped file never replaces a
  // cached one.
  if (auto parsed = parse_srs(*bytes, false); !parsed) {
    warn(fmt::format("bundled {} failed SRS validation: {}", file, parsed.error()));
    return std::nullopt;
  }
  const fs::path cache_dir = storage::remote_rule_set_cache_dir(data_dir);
  if (!create_private_dirs(cache_dir)) return std::nullopt;
  const fs::path target = cache_dir / file;
  // The atomic write keeps a reader, or a crash midway, from meeting a half-written rule set under
  // the final name.
  if (auto written = write_file_atomic(target, *bytes); !written) {
    warn(fmt::format("copy bundled {} failed: {}", file, written.error()));
    return std::nullopt;
  }
  return target;
}

// Call only once the file at `path` has been parsed, since this declares the set ready and clears
// any earlier download error. A set without a remote part is left alone.
void mark_remote_rule_set_cached(RuleSet& set, const fs::path& path, std::uint32_t rule_count, bool contains_ip,
                                 std::int64_t now) {
  if (!set.remote) return;
  auto& remote = *set.remote;
  remote.local_path = to_valid_utf8(path.string());
  remote.format = "binary";
  remote.download_status = "ready";
  remote.download_error.reset();
  remote.last_update = now;
  remote.last_attempt = now;
  remote.rule_count = rule_count;
  remote.contains_ip = contains_ip;
}

RuleSet prepare_builtin_rule_set(const fs::path& data_dir, const std::vector<fs::path>& resource_dirs,
                                 const storage::BuiltinRuleSetDef& def, std::int64_t now) {
  RuleSet set = storage::builtin_remote_rule_set(def);
  // Always the shipped copy: a reset brings it back even over a download.
  auto installed = install_resource_rule_set(data_dir, resource_dirs, def);
  // Each early return hands back the plain definition, not marked as cached, so the caller gets a
  // set even when no shipped copy could be installed.
  if (!installed) return set;
  // Read back from the cache and parsed with true this time, because the rules themselves are
  // needed for the IP flag.
  auto bytes = read_whole(*installed);
  if (!bytes) return set;
  auto parsed = parse_srs(*bytes, true);
  if (!parsed) return set;
  mark_remote_rule_set_cached(set, *installed, parsed->rule_count, srs_contains_ip(*parsed), now);
  return set;
}

void verify_builtin_rule_set_caches(const fs::path& data_dir, const std::vector<fs::path>& resource_dirs,
                                    std::vector<RuleSet>& sets, std::int64_t now) {
  // Walks the definitions, not the sets: a built-in set absent from `sets` is not added back, and
  // sets with other ids are not touched.
  for (const auto& def : storage::builtin_rule_set_defs()) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const RuleSet& s) { return s.id == def.id; });
    if (it == sets.end()) continue;
    RuleSet& set = *it;
    // Runs before the file check below, so a set with a healthy cache is renamed too. A name
    // outside the old defaults stays.
    if (set.name != def.name &&
        std::find(k_old_default_names.begin(), k_old_default_names.end(), set.name) != k_old_default_names.end()) {
      set.name = std::string(def.name);
    }
    // A recorded file that exists is enough, without reading it. This keeps a downloaded version
    // in use and leaves the timestamps alone, so an intact set compares equal later.
    if (set.remote && set.remote->local_path && !trim_unicode_space(*set.remote->local_path).empty() &&
        regular_file_at(*set.remote->local_path)) {
      continue;
    }
    const fs::path stable = stable_cache_file(data_dir, def);
    // The result is not needed: an install writes to this same `stable` path, and the read below
    // shows whether a file is there. An existing stable file is reused, not overwritten.
    if (!regular_file_at(stable)) install_resource_rule_set(data_dir, resource_dirs, def);
    auto bytes = read_whole(stable);
    if (!bytes) continue;
    auto parsed = parse_srs(*bytes, true);
    if (!parsed) {
      warn(fmt::format("stable cache {} is not valid SRS", stable.string()));
      continue;
    }
    mark_remote_rule_set_cached(set, stable, parsed->rule_count, srs_contains_ip(*parsed), now);
  }
}

void inspect_cached_rule_set(std::vector<RuleSet>& sets) {
  for (auto& set : sets) {
    // The flag only moves from false to true here; a set already flagged is not read again. A file
    // that is missing, unreadable or malformed leaves it false.
    if (!set.remote || set.remote->contains_ip || !set.remote->local_path) continue;
    const std::string path(trim_unicode_space(*set.remote->local_path));
    if (path.empty() || !regular_file_at(path)) continue;
    auto bytes = read_whole(path);
    if (!bytes) continue;
    if (set.remote->format == "binary") {
      auto parsed = parse_srs(*bytes, true);
      if (!parsed) continue;
      set.remote->contains_ip = srs_contains_ip(*parsed);
      continue;
    }
    // Any format other than "binary" is read as JSON, which must be an object with a non-empty
    // "rules" array to count.
    auto doc = json::parse_json(*bytes);
    if (!doc || !doc->is_object()) continue;
    auto rules = doc->find("rules");
    if (rules == doc->end() || !rules->is_array() || rules->empty()) continue;
    set.remote->contains_ip = std::any_of(rules->begin(), rules->end(),
                                          [](const json::Value& rule) { return json_rules_contain_ip_cidr(rule); });
  }
}

bool seed_builtin_rule_sets_in(StoreData& data, const fs::path& data_dir, const std::optional<fs::path>& resource_dir,
                               std::int64_t now) {
  // Both passes edit this copy, so `data` stays untouched unless something differs. `now` reaches
  // a set only through `mark_remote_rule_set_cached`; stamping intact sets as well would make
  // every start look like a change.
  auto sets = data.rule_sets;
  verify_builtin_rule_set_caches(data_dir, rule_set_resource_dirs(resource_dir), sets, now);
  inspect_cached_rule_set(sets);
  if (sets == data.rule_sets) return false;
  data.rule_sets = std::move(sets);
  return true;
}

void seed_builtin_rule_sets(storage::SharedStore store, const fs::path& data_dir,
                            const std::optional<fs::path>& resource_dir, std::int64_t now) {
  // At every start after the first this finds everything in order: the
  // store is saved only when the pass changed a set.
  auto saved = storage::mutate_store_if_changed(store, [&](StoreData& data) -> std::expected<bool, AppError> {
    return seed_builtin_rule_sets_in(data, data_dir, resource_dir, now);
  });
  // A failed save is only logged; the caller gets no error and carries on.
  if (!saved) warn(fmt::format("seed bundled rule sets failed: {}", saved.error().message()));
}

}  // namespace brevanto::rules
