// Downloading and installing a core release: the asset through the download
// proxy when there is one, else (and when that fails) once through the
// release mirror; the archive held in memory within 256 MiB, checked against
// the size and digest the release service names, installed by
// extract_core_archive, then the core's geodata fetched. Progress goes to the
// page as `core-download-progress`. An archive no published digest vouches
// for still installs, with a warning, and is reported and marked unverified.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "downloads/core_archive.hpp"
#include "downloads/core_release.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::downloads {

inline constexpr std::string_view k_core_download_progress_event = "core-download-progress";
inline constexpr std::uint64_t k_core_archive_limit = 268'435'456;
inline constexpr std::uint64_t k_core_archive_min = 1024;

struct CoreDownloadProgress {
  std::string kind;
  std::string stage;  // "downloading", "installing", "done", "assets"
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint8_t> percent;
  bool via_proxy = false;
  std::string version;
  // Whether the archive matched a published digest: none while downloading,
  // known from "installing" on.
  std::optional<bool> verified;
};
std::string core_download_progress_json(const CoreDownloadProgress& progress);

using ProgressSink = std::function<void(const CoreDownloadProgress&)>;

// The "downloading" events of one download: the first at 0 bytes always,
// then one per whole percent reached; without a total only the first.
class CoreProgressEmitter {
 public:
  CoreProgressEmitter(const CoreRelease& release, bool via_proxy, ProgressSink sink);
  void emit_download_progress(std::uint64_t received, std::optional<std::uint64_t> content_length);
  void emit_stage(std::string_view stage, std::uint64_t downloaded, std::optional<std::uint64_t> total,
                  std::optional<std::uint8_t> percent);
  // Carried by every event from here on.
  void set_verified(bool verified) { verified_ = verified; }

 private:
  std::optional<std::uint64_t> release_total_;
  std::string version_;
  std::string kind_;
  bool via_proxy_ = false;
  bool emitted_ = false;
  std::optional<std::uint8_t> last_percent_;
  std::optional<bool> verified_;
  ProgressSink sink_;
};

struct CoreDownloadRequest {
  CoreKind kind = CoreKind::Singbox;
  std::optional<std::string> tag;  // none: the latest release
  std::optional<std::string> proxy;
  std::filesystem::path data_dir;
  runtime::OptionalDir resource_dir;
};

struct CoreDownloadDeps {
  DownloadEndpoints endpoints;
  ProgressSink progress;   // may be empty
  CoreVersionProbe probe;  // empty: default_core_version_probe()
};

// The whole download, blocking: run it on the blocking pool.
std::expected<CoreDownloadResult, AppError> download_core_task(const CoreDownloadRequest& request,
                                                               const CoreDownloadDeps& deps);

// Writes the archive into a fresh staging folder inside `bin`, installs its
// executable and companions from there and removes the folder again, with
// everything the install did not put in place. Blocking.
std::expected<CoreDownloadResult, AppError> install_downloaded_core(CoreKind kind,
                                                                    const std::filesystem::path& data_dir,
                                                                    const CoreRelease& release,
                                                                    const std::string& archive,
                                                                    const CoreVersionProbe& probe,
                                                                    const ExtractOptions& options = {});

}  // namespace brevanto::downloads
