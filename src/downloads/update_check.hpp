// Whether newer releases exist: of the program itself (the releases page's
// redirect first, the release API second, answers kept in update_cache.json
// for six hours and, after a failed lookup, served for ten minutes more
// without asking again) and of a core (its latest release, or with
// prereleases the newest entry of the release API, falling back once to the
// mirror).
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "downloads/core_release.hpp"

namespace brevanto::downloads {

inline constexpr std::int64_t k_update_cache_fresh_secs = 21'600;
inline constexpr std::int64_t k_update_retry_secs = 600;

struct AppUpdateInfo {
  std::string current_version;
  std::string latest_version;  // without its leading v
  bool update_available = false;
  bool cached = false;
  std::optional<std::uint64_t> checked_at;
  // Set when this call's lookup failed and the cached answer stands in for
  // it: the failure's display text.
  std::optional<std::string> lookup_error;
};
std::string app_update_info_json(const AppUpdateInfo& info);
AppUpdateInfo build_app_update_info(std::string_view current, std::string_view latest_label,
                                    std::optional<std::uint64_t> checked_at, bool cached);

struct AppUpdateCache {
  std::optional<std::string> latest_version;
  std::optional<std::uint64_t> checked_at;
  std::uint64_t next_try_at = 0;
  bool operator==(const AppUpdateCache&) const = default;
};
// The empty cache when the file is missing or not such a record.
AppUpdateCache read_update_cache(const std::filesystem::path& data_dir);
// Failures are ignored: the next check simply asks again.
void write_update_cache(const std::filesystem::path& data_dir, const AppUpdateCache& cache);

// `proxy` is asked only when a lookup is made. Both sources together take at
// most the endpoints' question time.
std::expected<AppUpdateInfo, AppError> check_app_update(const DownloadEndpoints& endpoints,
                                                        const std::filesystem::path& data_dir,
                                                        std::string_view current_version, bool force,
                                                        const std::function<std::optional<std::string>()>& proxy,
                                                        const Clock& clock = system_clock());

struct CoreUpdateInfo {
  std::string kind;
  std::string latest_version;  // with its leading v
  bool update_available = false;
  std::string asset_name;
  std::uint64_t size = 0;
  // Where `latest_version` came from and why no lookup answered (CoreRelease).
  std::string source;
  std::optional<std::string> lookup_error;
};
std::string core_update_info_json(const CoreUpdateInfo& info);

// Blocking.
std::expected<CoreUpdateInfo, AppError> check_core_update(const DownloadEndpoints& endpoints, CoreKind kind,
                                                          const std::optional<std::string>& local_version,
                                                          bool include_prerelease,
                                                          const std::optional<std::string>& proxy);

}  // namespace brevanto::downloads
