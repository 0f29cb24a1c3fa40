// Turning a downloaded release archive into the installed executable of its
// core: the executable and (from zip archives) its known companion files are
// taken out into a staging folder inside `bin`, within one bound on the bytes
// written, the executable is asked for its version and compared with the
// release, and only then are they, the version file and the unverified mark
// renamed into place together, the old files kept aside until all stand. On
// any failure every file in `bin` is as it was. No path inside the archive
// decides where a file goes, and an entry that is a link or whose path is
// absolute or climbs out with ".." makes the whole archive refused.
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
  bool verified = false;  // the archive matched the SHA-256 digest its release names
};
// {kind, version, path, asset_name, platform, bytes, verified}.
std::string core_download_result_json(const CoreDownloadResult& result);

struct CoreInstallPaths {
  std::filesystem::path bin;
  std::filesystem::path staging;   // bin/.<exe>.install, removed after each install
  std::filesystem::path archive;   // staging/<asset_name>
  std::filesystem::path new_path;  // staging/<exe>
  std::filesystem::path exe;       // bin/<exe>
  std::filesystem::path data_dir;
};
// The paths of an installation of `kind` into data_dir/bin.
CoreInstallPaths core_install_paths(const std::filesystem::path& data_dir, CoreKind kind,
                                    const std::string& asset_name);

// Asks an executable for its version label; the program's is the core's own
// version argument run with a time limit (runtime::probe_core_version).
using CoreVersionProbe = std::function<std::expected<std::string, AppError>(CoreKind, const std::filesystem::path&)>;
CoreVersionProbe default_core_version_probe();

// The most one install writes out of an archive, all files together: the
// archive limit, so a small archive of zeros cannot fill the disk.
inline constexpr std::uint64_t k_max_unpacked_bytes = 268'435'456;

struct ExtractOptions {
  bool verified = false;  // the archive matched the SHA-256 digest its release names
  std::uint64_t unpack_limit = k_max_unpacked_bytes;
};

// Archive kind by the end of the asset name: ".tar.gz"/".tgz" tar, ".gz" one
// gzip-compressed file, ".zip" zip; anything else "unsupported archive: {}".
// The archive lies at paths.archive inside an existing paths.staging, which
// the caller removes afterwards. Blocking.
std::expected<CoreDownloadResult, AppError> extract_core_archive(const CoreRelease& release, CoreKind kind,
                                                                 const CoreInstallPaths& paths, std::uint64_t bytes,
                                                                 const CoreVersionProbe& probe,
                                                                 const ExtractOptions& options = {});

}  // namespace brevanto::downloads
