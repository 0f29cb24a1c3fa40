// The generated configuration files a core is started with: the main core's
// active.json or active.yaml with a dated copy in config/backup (named by the
// millisecond, with a counter when that name is taken; the last 20 of each
// kind), and the sidecars' files. Files are private (0600) in private
// folders (0700) and replaced atomically, since a configuration carries node
// credentials and the controller secret.
#pragma once
#include <expected>
#include <filesystem>
#include <string_view>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "json/value.hpp"

namespace brevanto::runtime {

inline constexpr std::size_t k_config_backups_kept = 20;

// Each answers the full path of the file it put in place. A failure to write
// the dated copy leaves the active file as it was.

// The main core's document text as active.yaml (mihomo) or active.json (the
// others), with its dated copy: a core start and the generation command both
// write through it.
std::expected<std::filesystem::path, AppError> write_active_config(const std::filesystem::path& data_dir,
                                                                   std::string_view text, CoreKind kind,
                                                                   const Clock& clock);
std::expected<std::filesystem::path, AppError> write_active_json(const std::filesystem::path& data_dir,
                                                                 const json::Value& config, const Clock& clock);
std::expected<std::filesystem::path, AppError> write_active_yaml(const std::filesystem::path& data_dir,
                                                                 std::string_view yaml, const Clock& clock);
std::expected<std::filesystem::path, AppError> write_xray_sidecar_json(const std::filesystem::path& data_dir,
                                                                       const json::Value& config);
std::expected<std::filesystem::path, AppError> write_mihomo_sidecar_yaml(const std::filesystem::path& data_dir,
                                                                         std::string_view yaml);

// Keeps the 20 newest copies with exactly `extension` ("json" or "yaml") in
// `backup_dir`, newest by the number their name starts with, then by their
// counter, and deletes the rest; files named otherwise are left alone. Only a
// folder that cannot be listed is an error.
std::expected<void, AppError> prune_config_backups(const std::filesystem::path& backup_dir,
                                                   std::string_view extension);

}  // namespace brevanto::runtime
