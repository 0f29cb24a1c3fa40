// Files a main core needs beside its executable, put in place from the
// shipped asset folders before a start: Xray's geodata in `bin`, mihomo's in
// the `mihomo` folder, sing-box's naive library (optional). Downloading what
// no shipped folder holds is the download service's work.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>

#include "domain/app_error.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::runtime {

bool geodata_files_present(const std::filesystem::path& data_dir);
bool mihomo_geodata_present(const std::filesystem::path& data_dir);

// Fetches the missing files of a geodata set (mihomo's when `mihomo`) for a
// core start. The download service installs it at start-up; until then, and
// in tests that install none, files no shipped folder holds stay missing.
using GeodataFetch = std::function<std::expected<void, AppError>(const std::filesystem::path& data_dir, bool mihomo)>;
void set_geodata_fetch(GeodataFetch fetch);

// Copies geosite.dat and geoip.dat into `bin` from the shipped asset folders
// where missing.
void copy_shipped_geodata_files(const std::filesystem::path& data_dir, const OptionalDir& resource_dir);

// geosite.dat and geoip.dat in `bin`, copied from the shipped asset folders
// or else fetched where missing; otherwise the fetch's error or
// "geosite.dat / geoip.dat missing — …".
std::expected<void, AppError> ensure_geodata_files(const std::filesystem::path& data_dir,
                                                   const OptionalDir& resource_dir);
// Country.mmdb and GeoSite.dat in `mihomo`, likewise.
std::expected<void, AppError> ensure_mihomo_geodata(const std::filesystem::path& data_dir,
                                                    const OptionalDir& resource_dir);
// libcronet.so in `bin` from the shipped sing-box's folder; never fails, only
// warns (target core_assets) that naive outbounds will not start without it.
void ensure_cronet_library(const std::filesystem::path& data_dir, const OptionalDir& resource_dir);

}  // namespace brevanto::runtime
