/*
 * Puts two rule files per core on disk and reports on what is already there. facts() turns a set
 * into its folder, file names, time limit and message texts, and the status and download paths
 * share that table. A download takes one file after the other: skip it if present, fetch with a
 * size cap, check status and minimum size, write a temporary file, rename it over the target. The
 * prefetch turns a failed download into a warning, while the callback installed for core starts
 * hands the error back.
 */
#include "downloads/geodata.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>

#include "base/file_io.hpp"
#include "http/http_body.hpp"
#include "http/upstream_proxy.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "runtime/core_companions.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;

// files[i] and parts[i] belong together by index, and geodata_status reads index 0 as geosite and
// 1 as geoip. Reordering one array alone would rename a download onto the wrong target.
struct SetFacts {
  const char* folder;
  const char* files[2];  // geosite first
  const char* parts[2];  // temporary names beside the targets
  std::chrono::seconds limit;
  const char* prefix;    // "" or "mihomo " in front of the texts
  const char* log_lead;  // "" or "mihomo: " in front of the log line
};

const SetFacts& facts(GeodataSet set) {
  static const SetFacts xray{
      "bin", {"geosite.dat", "geoip.dat"}, {"geosite.dat.part", "geoip.dat.part"}, std::chrono::seconds(120), "", ""};
  static const SetFacts mihomo{
      "mihomo",  {"GeoSite.dat", "Country.mmdb"}, {"GeoSite.part", "Country.part"}, std::chrono::seconds(30), "mihomo ",
      "mihomo: "};
  return set == GeodataSet::Mihomo ? mihomo : xray;
}

// Follows symbolic links, unlike is_regular below, so a link to a file is reported with that
// file's size and time. A missing path or a failed status query gives the default record, and a
// directory counts as present with 0 bytes.
GeodataFileInfo file_info(const fs::path& path) {
  GeodataFileInfo info;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return info;
  info.present = true;
  if (fs::is_regular_file(status)) info.bytes = fs::file_size(path, ec);
  // On failure file_size returns the largest uintmax_t value, which would otherwise be reported as
  // the size.
  if (ec) info.bytes = 0;
  struct stat st {};
  // A time before 1970 is left unset, since a negative value cast to unsigned would become a huge
  // one.
  if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
    info.modified_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
  }
  return info;
}

void write_info(json::TextWriter& w, const GeodataFileInfo& info) {
  w.begin_object();
  w.key("present");
  w.boolean(info.present);
  w.key("bytes");
  w.unsigned_int(info.bytes);
  w.key("modified_at");
  if (info.modified_at)
    w.unsigned_int(*info.modified_at);
  else
    w.null();
  w.end_object();
}

// Looks at the entry itself without following a link. A symbolic link at the target is therefore
// not regular: download_geodata fetches the file even without force, and its rename replaces the
// link, not what the link points to.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(p, ec));
}

}  // namespace

std::string geodata_status_json(const GeodataStatus& status) {
  json::TextWriter w;
  w.begin_object();
  w.key("geosite");
  write_info(w, status.geosite);
  w.key("geoip");
  write_info(w, status.geoip);
  w.end_object();
  return w.take();
}

GeodataStatus geodata_status(const fs::path& data_dir, GeodataSet set) {
  const auto& f = facts(set);
  const auto folder = data_dir / f.folder;
  return GeodataStatus{file_info(folder / f.files[0]), file_info(folder / f.files[1])};
}

std::expected<void, AppError> download_geodata(const DownloadEndpoints& endpoints, GeodataSet set,
                                               const fs::path& data_dir, const std::optional<std::string>& proxy,
                                               bool force) {
  const auto& f = facts(set);
  const auto folder = data_dir / f.folder;
  if (auto made = create_private_dirs(folder); !made) return std::unexpected(AppError::io(made.error()));
  const auto& base = set == GeodataSet::Mihomo ? endpoints.mihomo_geodata_base : endpoints.geodata_base;
  for (int i = 0; i < 2; ++i) {
    const std::string name = f.files[i];
    const auto target = folder / name;
    if (!force && is_regular(target)) continue;

    http::HttpRequest request;
    request.url = fmt::format("{}/{}", base, name);
    request.timeout = f.limit;
    request.connect_timeout = std::chrono::seconds(10);
    request.max_redirects = 5;
    if (proxy) {
      // Checked inside the loop, so a bad proxy is an error only once a file has to be fetched;
      // with both files in place and no force it goes unnoticed.
      if (auto valid = http::check_proxy_url(*proxy); !valid) {
        return std::unexpected(AppError::core(fmt::format("{}geodata proxy: {}", f.prefix, valid.error())));
      }
      request.proxy = *proxy;
      request.no_proxy = http::env_proxy_exclusions(*proxy);
    }
    auto response =
        http::read_body_limited(request, fmt::format("{}geodata {} exceeds {} bytes", f.prefix, name, k_geodata_max_bytes),
                          k_geodata_max_bytes);
    if (!response) {
      const auto& failure = response.error();
      if (failure.kind == http::HttpFailureKind::TooLarge) return std::unexpected(AppError::core(failure.text));
      if (failure.kind == http::HttpFailureKind::Body) {
        return std::unexpected(AppError::core(fmt::format("{}geodata read {}: {}", f.prefix, name, failure.text)));
      }
      return std::unexpected(AppError::core(fmt::format("{}geodata download {}: {}", f.prefix, name, failure.text)));
    }
    if (response->status < 200 || response->status > 299) {
      return std::unexpected(AppError::core(
          fmt::format("{}geodata download {}: HTTP status {}", f.prefix, name, http::http_status_text(response->status))));
    }
    // With the minimum of 1024, a body of 1023 bytes is refused and one of 1024 passes. Nothing
    // has been written yet, so a refused answer leaves an existing target as it was.
    if (response->body.size() < k_geodata_min_bytes) {
      return std::unexpected(AppError::core(
          fmt::format("{}geodata {} too small ({} bytes), likely failed", f.prefix, name, response->body.size())));
    }
    const auto part = folder / f.parts[i];
    if (auto written = write_file_atomic(
            part, response->body,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
        !written) {
      return std::unexpected(AppError::io(written.error()));
    }
    std::error_code ec;
    // Both names lie in the same folder, so the rename stays on one file system and replaces an
    // old target in one step.
    fs::rename(part, target, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    append_app_log(LogLevel::Info, "geodata",
                   fmt::format("{}downloaded {} ({} bytes)", f.log_lead, name, response->body.size()));
  }
  return {};
}

std::vector<std::string> prefetch_geodata(const DownloadEndpoints& endpoints, CoreKind kind, const fs::path& data_dir,
                                          const runtime::OptionalDir& resource_dir,
                                          const std::optional<std::string>& proxy) {
  std::vector<std::string> warnings;
  switch (kind) {
    case CoreKind::Singbox:
      break;
    case CoreKind::Xray:
      if (runtime::geodata_files_present(data_dir)) break;
      runtime::copy_shipped_geodata_files(data_dir, resource_dir);
      // Asked again because copying may not have supplied both files; the download then fills the
      // gaps, as force is false.
      if (!runtime::geodata_files_present(data_dir)) {
        if (auto done = download_geodata(endpoints, GeodataSet::Xray, data_dir, proxy, false); !done)
          warnings.push_back("xray geodata prefetch failed: " + done.error().message());
      }
      break;
    case CoreKind::Mihomo:
      if (auto done = download_geodata(endpoints, GeodataSet::Mihomo, data_dir, proxy, false); !done)
        warnings.push_back("mihomo geodata prefetch failed: " + done.error().message());
      break;
  }
  return warnings;
}

void install_geodata_fetch_for_core_starts() {
  runtime::set_geodata_fetch([](const fs::path& data_dir, bool mihomo) {
    return download_geodata(download_endpoints(), mihomo ? GeodataSet::Mihomo : GeodataSet::Xray, data_dir,
                            std::nullopt, false);
  });
}

}  // namespace brevanto::downloads
