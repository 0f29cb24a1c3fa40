/*
 * Fetches a core release and installs it, reporting stages as it goes. download_core_task() claims
 * the kind, settles the release, tries the asset through the proxy when there is one and otherwise
 * or on a retryable failure through the mirror, then checks size and digest before
 * install_downloaded_core() hands over to extract_core_archive(). The whole archive stays in
 * memory until the install ends. One CoreProgressEmitter serves both attempts and the later
 * stages, so it is built after the release's facts are looked up and told of the digest result
 * before "installing" is sent.
 */
#include "downloads/core_download.hpp"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <set>

#include "base/file_io.hpp"
#include "domain/digest.hpp"
#include "downloads/geodata.hpp"
#include "http/http_body.hpp"
#include "http/upstream_proxy.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;

const std::string k_too_large = "core archive exceeds 256 MB";

// Log lines take the proxy from here, since its address may carry a user name and password.
std::string proxy_text(const std::optional<std::string>& proxy) {
  return proxy ? http::redact_proxy_url(*proxy) : std::string("none");
}

// One download per kind at a time: two would share the file names in `bin`.
class KindClaim {
 public:
  explicit KindClaim(CoreKind kind) : kind_(kind) {
    std::lock_guard lock(mutex());
    // insert() tells whether the kind was absent: of two tasks for one kind the first gets true
    // and the second false, and the second is refused rather than made to wait.
    claimed_ = busy().insert(kind).second;
  }
  ~KindClaim() {
    // A refused claim must not erase the kind, which belongs to the task still running.
    if (!claimed_) return;
    std::lock_guard lock(mutex());
    busy().erase(kind_);
  }
  KindClaim(const KindClaim&) = delete;
  KindClaim& operator=(const KindClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  // Function statics make the mutex and the set common to all claims in the process; the set is
  // touched only under this lock.
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<CoreKind>& busy() {
    static std::set<CoreKind> s;
    return s;
  }
  CoreKind kind_;
  bool claimed_ = false;
};

// One GET of the asset, reading the body under the archive limit with
// progress. Request failures and bad statuses answer `retry` (the mirror may
// still serve); body failures end the download.
struct AttemptFailure {
  AppError error;
  bool retry = false;
};

// The request is taken by value because the callback put into it refers to this call's locals and
// must not be used after it returns.
std::expected<std::string, AttemptFailure> fetch_asset(http::HttpRequest request, CoreProgressEmitter& emitter) {
  bool first = true;
  request.on_body_progress = [&](long status, std::uint64_t received, std::optional<std::uint64_t> declared) {
    // The body of an error answer is not the archive, so it moves no progress.
    if (status < 200 || status > 299) return;
    if (first) {
      emitter.emit_download_progress(0, declared);
      first = false;
    }
    emitter.emit_download_progress(received, declared);
  };
  auto response = http::read_body_limited(request, k_too_large, k_core_archive_limit);
  if (!response) {
    const auto& failure = response.error();
    // Only a failure of the request itself is marked for retry here. The fixed lead before
    // `failure.text` matters: download_core_task() later cuts it off by length.
    switch (failure.kind) {
      case http::HttpFailureKind::TooLarge:
        return std::unexpected(AttemptFailure{AppError::core("download body: " + failure.text), false});
      case http::HttpFailureKind::Body:
        return std::unexpected(AttemptFailure{AppError::core("download body: " + failure.text), false});
      case http::HttpFailureKind::Request:
        return std::unexpected(AttemptFailure{AppError::core("download: " + failure.text), true});
    }
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        AttemptFailure{AppError::core("download status " + http::http_status_text(response->status)), true});
  }
  // An empty body sends no progress of its own; the first event still goes.
  if (first)
    emitter.emit_download_progress(0,
                                   response->header("content-length") ? std::optional<std::uint64_t>(0) : std::nullopt);
  return std::move(response->body);
}

}  // namespace

std::string core_download_progress_json(const CoreDownloadProgress& p) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind");
  w.string(p.kind);
  w.key("stage");
  w.string(p.stage);
  w.key("downloaded");
  w.unsigned_int(p.downloaded);
  // An unknown total, percent or digest result is written as null, which a reader can tell from 0
  // and false.
  w.key("total");
  if (p.total)
    w.unsigned_int(*p.total);
  else
    w.null();
  w.key("percent");
  if (p.percent)
    w.unsigned_int(*p.percent);
  else
    w.null();
  w.key("via_proxy");
  w.boolean(p.via_proxy);
  w.key("version");
  w.string(p.version);
  w.key("verified");
  if (p.verified)
    w.boolean(*p.verified);
  else
    w.null();
  w.end_object();
  return w.take();
}

CoreProgressEmitter::CoreProgressEmitter(const CoreRelease& release, bool via_proxy, ProgressSink sink)
    : version_(release.version), kind_(release.kind), via_proxy_(via_proxy), sink_(std::move(sink)) {
  // Size 0 means the release names none; the total then depends on the length the server declares.
  if (release.size != 0) release_total_ = release.size;
}

void CoreProgressEmitter::emit_download_progress(std::uint64_t received, std::optional<std::uint64_t> content_length) {
  // The declared length wins over the release's size. For 150 of 200 bytes the percent is 15000 /
  // 200 = 75.
  const auto total = content_length ? content_length : release_total_;
  std::optional<std::uint8_t> percent;
  if (total && *total != 0) {
    // Near the top of the range the product would wrap, so it is held at the maximum; the cap at
    // 100 also covers a body longer than announced.
    std::uint64_t scaled = received <= std::numeric_limits<std::uint64_t>::max() / 100
                               ? received * 100
                               : std::numeric_limits<std::uint64_t>::max();
    percent = static_cast<std::uint8_t>(std::min<std::uint64_t>(scaled / *total, 100));
  }
  // Repeats of one percent are dropped: of 1000 bytes, 10 gives 1 and is sent, then 15 gives 1 and
  // is not. With no total the percent stays empty, so nothing follows the zero event. Zero itself
  // passes every time, which restarts the count when the mirror attempt begins.
  if (received != 0 && emitted_ && last_percent_ == percent) return;
  emitted_ = true;
  last_percent_ = percent;
  emit_stage("downloading", received, total, percent);
}

void CoreProgressEmitter::emit_stage(std::string_view stage, std::uint64_t downloaded,
                                     std::optional<std::uint64_t> total, std::optional<std::uint8_t> percent) {
  if (!sink_) return;
  // verified_ is sent as it stands, so the verdict reaches only events sent after set_verified().
  sink_(CoreDownloadProgress{kind_, std::string(stage), downloaded, total, percent, via_proxy_, version_, verified_});
}

std::expected<CoreDownloadResult, AppError> install_downloaded_core(CoreKind kind, const fs::path& data_dir,
                                                                    const CoreRelease& release,
                                                                    const std::string& archive,
                                                                    const CoreVersionProbe& probe,
                                                                    const ExtractOptions& options) {
  const auto paths = core_install_paths(data_dir, kind, release.asset_name);
  if (auto made = create_private_dirs(paths.bin); !made) return std::unexpected(AppError::io(made.error()));
  // A staging folder of this install's own; one left by an install that died
  // midway goes first (a link standing there is removed, not followed).
  std::error_code ec;
  fs::remove_all(paths.staging, ec);
  if (auto made = create_private_dirs(paths.staging); !made) return std::unexpected(AppError::io(made.error()));
  // The lambda gathers every outcome in `result`, so the staging folder is removed after a failure
  // as well as a success. That removal also takes the displaced old files, so the placement must
  // be settled by then.
  auto result = [&]() -> std::expected<CoreDownloadResult, AppError> {
    if (auto written = write_file_atomic(paths.archive, archive); !written) {
      return std::unexpected(AppError::core("write archive: " + written.error()));
    }
    return extract_core_archive(release, kind, paths, archive.size(), probe, options);
  }();
  fs::remove_all(paths.staging, ec);
  return result;
}

std::expected<CoreDownloadResult, AppError> download_core_task(const CoreDownloadRequest& request,
                                                               const CoreDownloadDeps& deps) {
  const auto kind = request.kind;
  const std::string display(core_kind_display_name(kind));
  // Held until the task returns, so a second download of the kind is refused during the geodata
  // step too.
  KindClaim claim(kind);
  if (!claim.claimed()) return std::unexpected(AppError::core(display + " download already running"));

  CoreRelease release;
  if (request.tag) {
    const auto version = runtime::normalize_version_label(*request.tag);
    // The tag becomes part of the download address and of a file name.
    if (!is_plain_release_tag(version)) {
      return std::unexpected(AppError::core(fmt::format("invalid release tag: {}", *request.tag)));
    }
    append_app_log(LogLevel::Info, "core",
                   fmt::format("{}: resolving release {} (proxy={})", display, version, proxy_text(request.proxy)));
    release = core_release_target(deps.endpoints, kind, version, host_release_platforms());
  } else {
    release = resolve_core_release(deps.endpoints, kind, request.proxy);
  }
  const auto no_digest = learn_release_asset_facts(deps.endpoints, kind, request.proxy, release);
  // Refused on the announced size before any of the asset is fetched; an unknown size is 0 and
  // passes, and the read limit then holds.
  if (release.size > k_core_archive_limit) return std::unexpected(AppError::core(k_too_large));

  const bool via_proxy = request.proxy.has_value();
  append_app_log(LogLevel::Info, "core",
                 fmt::format("downloading asset (proxy={}): {}", proxy_text(request.proxy), release.download_url));
  CoreProgressEmitter emitter(release, via_proxy, deps.progress);

  std::optional<std::string> archive;
  std::string direct_error;
  if (request.proxy) {
    auto agent = core_download_agent(request.proxy, Redirects::UpTo10);
    if (!agent) return std::unexpected(agent.error());
    agent->url = release.download_url;
    auto fetched = fetch_asset(*agent, emitter);
    if (fetched) {
      archive = std::move(*fetched);
    } else if (!fetched.error().retry) {
      return std::unexpected(fetched.error().error);
    } else {
      direct_error = fetched.error().error.text;
    }
  } else {
    direct_error = "no proxy configured";
  }
  if (!archive) {
    const auto mirror = deps.endpoints.mirror_prefix + release.download_url;
    // Without a proxy nothing was tried before the mirror: one plain line says so.
    if (request.proxy) {
      append_app_log(LogLevel::Warn, "core",
                     fmt::format("direct download failed ({}); trying mirror: {}", direct_error, mirror));
    } else {
      append_app_log(LogLevel::Info, "core", "no proxy configured; downloading from the mirror: " + mirror);
    }
    // The mirror is asked without the proxy, and its answer goes through the same size and digest
    // checks as a direct one.
    auto agent = core_download_agent(std::nullopt, Redirects::UpTo10);
    if (!agent) return std::unexpected(agent.error());
    agent->url = mirror;
    auto fetched = fetch_asset(*agent, emitter);
    if (!fetched) {
      if (!fetched.error().retry) return std::unexpected(fetched.error().error);
      // "download: x" / "download status x" of the mirror become "mirror: x" / "mirror status x".
      const auto& text = fetched.error().error.text;
      // The cuts are the lengths of the leads: 16 for "download status " and 10 for "download: ".
      // So "download status 404" becomes "mirror status 404", and without a proxy the full message
      // is "no proxy configured; mirror status 404".
      const auto mirror_text =
          text.starts_with("download status ") ? "mirror status " + text.substr(16) : "mirror: " + text.substr(10);
      return std::unexpected(AppError::core(fmt::format("{}; {}", direct_error, mirror_text)));
    }
    archive = std::move(*fetched);
  }

  if (archive->size() < k_core_archive_min) return std::unexpected(AppError::core("download too small, likely failed"));
  if (release.size != 0 && archive->size() != release.size) {
    return std::unexpected(AppError::core(
        fmt::format("downloaded archive size mismatch: expected {} bytes, got {}", release.size, archive->size())));
  }
  if (release.sha256) {
    const auto digest = sha256_hex_prefix(*archive, 32);
    if (digest != *release.sha256) {
      return std::unexpected(AppError::core(
          fmt::format("downloaded archive digest mismatch: expected sha256 {}, got {}", *release.sha256, digest)));
    }
  }

  // Without a published digest nothing vouches for the archive: it still
  // installs (older releases have none, and the mirror serves without the
  // API), but the user is told, now and wherever the core is shown.
  const bool verified = release.sha256.has_value();
  if (!verified) {
    append_app_log(LogLevel::Warn, "core",
                   fmt::format("{} {}: no SHA-256 digest to check the download against ({}); installing {} "
                               "unverified",
                               display, release.version, no_digest.value_or("none given"), release.asset_name));
  }
  // A digest that did not match has already ended the task, so having one here means it matched.
  emitter.set_verified(verified);

  const auto bytes = static_cast<std::uint64_t>(archive->size());
  emitter.emit_stage("installing", bytes, bytes, 100);
  auto installed = install_downloaded_core(kind, request.data_dir, release, *archive,
                                           deps.probe ? deps.probe : default_core_version_probe(),
                                           ExtractOptions{.verified = verified});
  // The bytes are no longer needed and can be large, so they are dropped before the geodata is
  // fetched.
  archive.reset();
  if (!installed) return std::unexpected(installed.error());
  emitter.emit_stage("done", bytes, bytes, 100);
  // Sent after "done" because the core already stands: the geodata warnings are logged and do not
  // change the result.
  emitter.emit_stage("assets", 0, std::nullopt, std::nullopt);
  for (const auto& warning :
       prefetch_geodata(deps.endpoints, kind, request.data_dir, request.resource_dir, request.proxy)) {
    append_app_log(LogLevel::Warn, "core_assets", warning);
  }
  return installed;
}

}  // namespace brevanto::downloads
