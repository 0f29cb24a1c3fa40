// Turning a downloaded release archive into the installed executable of its
// core: the executable is taken out under a temporary name, asked for its
// version, compared with the release and only then renamed into place, with
// the old executable kept aside until the new one stands. Only the
// executable (and, from zip archives, its known companion files) is written,
// each to a fixed name in `bin`: no path inside the archive decides where a
// file goes, and an entry that is a link or whose path is absolute or climbs
// out with ".." makes the whole archive refused.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "downloads/core_release.hpp"

namespace brevanto::downloads {

struct CoreDownloadResult {
  std::string kind;
  std::string version;
  std::string path;
  std::string asset_name;
  std::string platform;
  std::uint64_t bytes = 0;
};
// {kind, version, path, asset_name, platform, bytes}.
std::string core_download_result_json(const CoreDownloadResult& result);

struct CoreInstallPaths {
  std::filesystem::path archive;   // bin/<asset_name>
  std::filesystem::path new_path;  // bin/<exe>.new
  std::filesystem::path bin;
  std::filesystem::path exe;      // bin/<exe>
  std::filesystem::path retired;  // bin/<exe>.previous
  std::filesystem::path data_dir;
};
// The paths of an installation of `kind` into data_dir/bin.
CoreInstallPaths core_install_paths(const std::filesystem::path& data_dir, CoreKind kind,
                                    const std::string& asset_name);

// Asks an executable for its version label; the program's is the core's own
// version argument run with a time limit (runtime::probe_core_version).
using CoreVersionProbe = std::function<std::expected<std::string, AppError>(CoreKind, const std::filesystem::path&)>;
CoreVersionProbe default_core_version_probe();

// The largest executable or companion file taken out of an archive.
inline constexpr std::uint64_t k_max_extracted_file = 512ull * 1024 * 1024;

// Archive kind by the end of the asset name: ".tar.gz"/".tgz" tar, ".gz" one
// gzip-compressed file, ".zip" zip; anything else "unsupported archive: {}".
// Blocking.
std::expected<CoreDownloadResult, AppError> extract_core_archive(const CoreRelease& release, CoreKind kind,
                                                                 const CoreInstallPaths& paths, std::uint64_t bytes,
                                                                 const CoreVersionProbe& probe);

}  // namespace brevanto::downloads
