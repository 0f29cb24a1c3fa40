/*
 * Puts the files a core needs into the data folder before it starts. The geodata functions return
 * at once when the files are there, else copy from the shipped folders, then call the fetch
 * installed by set_geodata_fetch and look at the disk again. That fetch is shared by the whole
 * process and guarded by a mutex. Missing geodata is an error, a missing cronet library only a
 * logged warning.
 */
#include "runtime/core_companions.hpp"

#include <mutex>

#include "base/file_copy.hpp"
#include "base/file_io.hpp"
#include "log/app_log.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;

constexpr const char* k_geodata_files[] = {"geosite.dat", "geoip.dat"};

std::mutex g_fetch_mutex;
GeodataFetch g_fetch;

std::expected<void, AppError> fetch_missing(const fs::path& data_dir, bool mihomo) {
  GeodataFetch fetch;
  {
    // Only the copy is made under the lock; the call comes after it, so a long fetch does not hold
    // up set_geodata_fetch.
    std::lock_guard lock(g_fetch_mutex);
    fetch = g_fetch;
  }
  // No installed fetch counts as success: the caller's next look at the files reports what is
  // still missing.
  if (!fetch) return {};
  return fetch(data_dir, mihomo);
}

}  // namespace

void set_geodata_fetch(GeodataFetch fetch) {
  std::lock_guard lock(g_fetch_mutex);
  g_fetch = std::move(fetch);
}

bool geodata_files_present(const fs::path& data_dir) {
  return is_regular_file_itself(data_dir / "bin" / "geosite.dat") &&
         is_regular_file_itself(data_dir / "bin" / "geoip.dat");
}

bool mihomo_geodata_present(const fs::path& data_dir) {
  return is_regular_file_itself(data_dir / "mihomo" / "Country.mmdb") &&
         is_regular_file_itself(data_dir / "mihomo" / "GeoSite.dat");
}

void copy_shipped_geodata_files(const fs::path& data_dir, const OptionalDir& resource_dir) {
  const auto bin = data_dir / "bin";
  for (const char* name : k_geodata_files) {
    // Each file is handled by itself: one already in `bin` is kept, and the other may come from a
    // different shipped folder.
    if (is_regular_file_itself(bin / name)) continue;
    for (const auto& folder : shipped_asset_folders(resource_dir)) {
      if (!is_regular_file_itself(folder / name)) continue;
      (void)create_private_dirs(bin);
      // A failed copy moves on to the next folder. Nothing is reported here; ensure_geodata_files
      // checks for the files afterwards.
      if (copy_file_atomic(folder / name, bin / name)) break;
    }
  }
}

std::expected<void, AppError> ensure_geodata_files(const fs::path& data_dir, const OptionalDir& resource_dir) {
  if (geodata_files_present(data_dir)) return {};
  copy_shipped_geodata_files(data_dir, resource_dir);
  if (!geodata_files_present(data_dir)) {
    if (auto fetched = fetch_missing(data_dir, false); !fetched) return fetched;
  }
  if (!geodata_files_present(data_dir)) {
    return std::unexpected(AppError::core("geosite.dat / geoip.dat missing — geosite:/geoip: rules cannot load"));
  }
  return {};
}

std::expected<void, AppError> ensure_mihomo_geodata(const fs::path& data_dir, const OptionalDir& resource_dir) {
  if (mihomo_geodata_present(data_dir)) return {};
  for (const auto& folder : shipped_asset_folders(resource_dir)) {
    if (copy_mihomo_geodata(data_dir, folder / "mihomo-geodata")) return {};
  }
  if (auto fetched = fetch_missing(data_dir, true); !fetched) return fetched;
  if (!mihomo_geodata_present(data_dir)) {
    return std::unexpected(AppError::core(
        "mihomo geodata (Country.mmdb / geosite.dat) missing — GEOIP/GEOSITE rules cannot load"));
  }
  return {};
}

void ensure_cronet_library(const fs::path& data_dir, const OptionalDir& resource_dir) {
  const auto target = data_dir / "bin" / "libcronet.so";
  if (is_regular_file_itself(target)) return;
  if (auto shipped = find_shipped_core(resource_dir, CoreKind::Singbox)) {
    const auto source = shipped->parent_path() / "libcronet.so";
    if (is_regular_file_itself(source)) {
      auto copied = copy_file_atomic(source, target);
      if (copied) return;
      // After a failed copy two warnings are logged, this one with the cause and the general one
      // below.
      append_app_log(LogLevel::Warn, "core_assets", "copy libcronet.so: " + copied.error());
    }
  }
  append_app_log(LogLevel::Warn, "core_assets", "libcronet.so not found: naive outbounds will fail to start on this core");
}

}  // namespace brevanto::runtime
