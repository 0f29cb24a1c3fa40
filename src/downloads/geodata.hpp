// The geodata Xray and mihomo match rules by: Xray's geosite.dat and
// geoip.dat in the data directory's `bin`, mihomo's Country.mmdb and
// GeoSite.dat in its `mihomo` folder. Downloads with size checks, each file
// written beside its target and renamed over it, and the state of each set.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "downloads/core_release.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::downloads {

enum class GeodataSet { Xray, Mihomo };

inline constexpr std::uint64_t k_geodata_max_bytes = 134'217'728;
inline constexpr std::uint64_t k_geodata_min_bytes = 1024;

struct GeodataFileInfo {
  bool present = false;
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> modified_at;  // seconds since the epoch
};
struct GeodataStatus {
  GeodataFileInfo geosite;  // geosite.dat / GeoSite.dat
  GeodataFileInfo geoip;    // geoip.dat / Country.mmdb
};
// {"geosite": {present, bytes, modified_at}, "geoip": {…}}.
std::string geodata_status_json(const GeodataStatus& status);
GeodataStatus geodata_status(const std::filesystem::path& data_dir, GeodataSet set);

// Fetches the set's files from its download base (only the missing ones
// unless `force`), through `proxy` when given. The first failure ends the
// run; files fetched before it stay. Blocking.
std::expected<void, AppError> download_geodata(const DownloadEndpoints& endpoints, GeodataSet set,
                                               const std::filesystem::path& data_dir,
                                               const std::optional<std::string>& proxy, bool force);

// After a core download: the kind's geodata where missing (Xray: shipped
// copies first). Answers the warnings to log; never fails.
std::vector<std::string> prefetch_geodata(const DownloadEndpoints& endpoints, CoreKind kind,
                                          const std::filesystem::path& data_dir,
                                          const runtime::OptionalDir& resource_dir,
                                          const std::optional<std::string>& proxy);

// What the runtime's companion checks call for geodata no shipped folder
// holds: a direct download of the missing files.
void install_geodata_fetch_for_core_starts();

}  // namespace brevanto::downloads
