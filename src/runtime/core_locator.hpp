// Where a core's executable comes from: the installed copy in the data
// directory's `bin` folder, else a copy shipped with the program, copied into
// `bin` (with its version file and companion files) the first time it is
// needed. Also the version files and the version probe.
#pragma once
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "platform/process.hpp"

namespace brevanto::runtime {

using OptionalDir = std::optional<std::filesystem::path>;

// "version.txt", "xray-version.txt", "mihomo-version.txt".
std::string_view core_version_file_name(CoreKind kind);
// The platform folder shipped cores lie in, such as "linux-amd64".
std::string_view shipped_platform_folder();

// Where shipped copies are looked for, in order: the source tree's
// resources/bin/<platform>, then (with a resource folder) its
// resources/bin/<platform>, bin/<platform>, <platform> and the folder itself.
std::vector<std::filesystem::path> shipped_core_candidates(const OptionalDir& resource_dir, CoreKind kind,
                                                           const std::filesystem::path& source_dir);
std::vector<std::filesystem::path> shipped_core_candidates(const OptionalDir& resource_dir, CoreKind kind);
// The folders of the first four candidates, used only with a resource folder.
std::vector<std::filesystem::path> shipped_asset_folders(const OptionalDir& resource_dir,
                                                         const std::filesystem::path& source_dir);
std::vector<std::filesystem::path> shipped_asset_folders(const OptionalDir& resource_dir);

// A "target" component followed by "debug" or "release": a developer's build
// output, used only when nothing else is shipped.
bool is_build_output_path(const std::filesystem::path& path);

std::optional<std::filesystem::path> find_shipped_core(const OptionalDir& resource_dir, CoreKind kind);

enum class CoreSource { Installed, Shipped };
struct ResolvedCore {
  CoreSource source = CoreSource::Installed;
  std::filesystem::path path;
};
std::optional<ResolvedCore> resolve_core_binary(const std::filesystem::path& data_dir, const OptionalDir& resource_dir,
                                                CoreKind kind);

// The text of a start that found no core of `kind`: what is missing, where
// the UI installs one (the Version tab of Settings) and the file a core
// placed by hand must be.
std::string missing_core_text(const std::filesystem::path& data_dir, CoreKind kind);

// The executable to run, copying the shipped copy into `bin` on first use.
// Never fails: none when there is nothing to run.
std::optional<std::filesystem::path> ensure_core_binary(const std::filesystem::path& data_dir,
                                                        const OptionalDir& resource_dir, CoreKind kind);

// Copies Country.mmdb and GeoSite.dat from `source` into data/mihomo where
// missing; true when both are in place.
bool copy_mihomo_geodata(const std::filesystem::path& data_dir, const std::filesystem::path& source);

// Trimmed; a leading lower-case "v" added when missing ("" becomes "v").
std::string normalize_version_label(std::string_view text);
std::expected<void, AppError> write_core_version_file(const std::filesystem::path& data_dir, CoreKind kind,
                                                      std::string_view version);
std::optional<std::string> installed_core_version(const std::filesystem::path& data_dir,
                                                  const OptionalDir& resource_dir, CoreKind kind);
std::optional<std::string> shipped_core_version(const OptionalDir& resource_dir, CoreKind kind);

// "sing-box.unverified" etc.: beside an installed core whose download could
// not be checked against a published digest, holding that core's version
// label. A checked install, a reset or a fresh shipped copy removes it.
std::string core_unverified_file_name(CoreKind kind);
// True while the installed copy is the unchecked download the file names.
bool installed_core_unverified(const std::filesystem::path& data_dir, const OptionalDir& resource_dir, CoreKind kind);

// Asks the core for its version ("v1.11.0"), started through `launcher`. A
// core that has not answered within `limit` is stopped with what it started
// and reported by how it ended.
std::expected<std::string, AppError> probe_core_version(CoreKind kind, const std::filesystem::path& exe,
                                                        platform::ProcessLauncher& launcher,
                                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

// Deletes the installed copy (or, when that fails, renames it aside to
// "<name>.previous") and its version file, so the shipped copy is used again.
std::expected<void, AppError> remove_downloaded_core(const std::filesystem::path& data_dir,
                                                     const OptionalDir& resource_dir, CoreKind kind);
std::filesystem::path retired_core_path(CoreKind kind, const std::filesystem::path& exe);

}  // namespace brevanto::runtime
