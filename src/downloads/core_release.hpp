// Which release of a core to take and where its build for this machine lies:
// the latest release read from the release host's redirect (never its API,
// which rate-limits), a tag pinned in the program when that fails, the asset
// names of each core's releases, and the version arithmetic of the update
// checks. Also the addresses every download of cores and their data goes to.
#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/core_kind.hpp"
#include "http/http_body.hpp"

namespace brevanto::downloads {

// Where releases, release data and the download mirror live. Each is a
// setting of the build; an environment variable overrides it (tests point
// them at loopback servers): BREVANTO_RELEASE_HOST, BREVANTO_RELEASE_API,
// BREVANTO_APP_REPOSITORY, BREVANTO_DOWNLOAD_MIRROR, BREVANTO_GEODATA_BASE,
// BREVANTO_MIHOMO_GEODATA_BASE.
struct DownloadEndpoints {
  std::string release_host;         // web pages, no trailing slash
  std::string api_base;             // ends in a slash
  std::string app_repository;       // "owner/name" of the program's own releases
  std::string mirror_prefix;        // put in front of a whole address; ends in a slash
  std::string geodata_base;         // folder of geosite.dat and geoip.dat
  std::string mihomo_geodata_base;  // folder of Country.mmdb and GeoSite.dat
  // The time one release question (which release is the latest, is there a
  // newer one) may take in all, whatever sources and mirrors it asks: one
  // request's overall time-out, so that a silent server never costs two full
  // time-outs in a row. BREVANTO_RELEASE_TIMEOUT_MS overrides it.
  std::chrono::milliseconds question_time{120'000};
};
// The build's values with the environment's overrides, read at each call.
DownloadEndpoints download_endpoints();

// The platform texts that name a release asset, per core kind.
struct ReleasePlatforms {
  std::string singbox;
  std::string xray;
  std::string mihomo;
  bool zip_archives = false;  // zip over tar.gz and gz where a core offers both
};
// This machine's: linux-amd64 / linux-64 / linux-amd64 on x86-64, the arm64
// names on 64-bit ARM; tar.gz and gz archives (Xray ships only zips).
const ReleasePlatforms& host_release_platforms();
const std::string& release_platform(const ReleasePlatforms& platforms, CoreKind kind);

// "SagerNet/sing-box", "XTLS/Xray-core", "MetaCubeX/mihomo".
std::string_view core_release_repository(CoreKind kind);
// The release taken when the latest one cannot be found.
std::string_view pinned_release_tag(CoreKind kind);

struct CoreRelease {
  std::string kind;  // "singbox", "xray", "mihomo"
  std::string version;
  std::string asset_name;
  std::string download_url;
  std::uint64_t size = 0;  // 0: not known
  std::string platform;
  // Lower-case hex SHA-256 of the asset when the release service names one.
  // Not part of the page's record.
  std::optional<std::string> sha256;
  // Where `version` came from: "lookup" (the release service's answer to
  // this call), "mirror" (the download mirror's, after the direct lookup
  // failed), "pinned" (the program's own tag, after the lookup failed) or
  // "given" (the caller named it).
  std::string source = "given";
  // Why the lookup gave no answer of its own ("mirror", "pinned"); none otherwise.
  std::optional<std::string> lookup_error;
};
// {kind, version, asset_name, download_url, size, platform, source, lookup_error}:
// the last two tell the page where the version came from.
std::string core_release_json(const CoreRelease& release);

// A tag that can stand in a download address and a file name as it is: at
// most 128 letters, digits, ".", "_", "-" and "+" (a label always starts with
// "v", so it is never a "." or ".." path step).
inline constexpr std::size_t k_max_release_tag = 128;
bool is_plain_release_tag(std::string_view tag);

// "https://host/o/r/releases/tag/v1.2.3?x" gives "v1.2.3"; otherwise (and for
// a tag that is not plain) "unexpected release url: {location}".
std::expected<std::string, AppError> resolve_latest_release_tag(std::string_view location);
std::string release_asset_file_name(CoreKind kind, std::string_view version, std::string_view platform,
                                    bool zip_archives);
CoreRelease core_release_target(const DownloadEndpoints& endpoints, CoreKind kind, std::string_view version,
                                const ReleasePlatforms& platforms);

// "v1.13.0-beta.2" gives 1, 13, 0, 0, 2: split at ".", "-", "+"; a piece that
// is not all digits or passes 32 bits reads 0.
std::vector<std::uint32_t> version_number_parts(std::string_view text);
// Whether `a` is newer than `b`: the release numbers (before any "-" or
// "+") number by number, with all shared numbers equal the longer list newer;
// then a release is newer than its own prereleases ("1.13.0" than
// "1.13.0-rc.1"), and prereleases compare at their dots field by field:
// numbers as numbers and below words, words by their text ("rc" above "beta"
// above "alpha"), more fields newer. What follows a "+" does not count.
bool is_newer_version(std::string_view a, std::string_view b);

enum class Redirects { None, UpTo10 };
// The request every release lookup and core download starts from: the
// program's user agent, 5 s to connect, 120 s for the whole request, the
// caller's redirect policy and an optional upstream proxy ("download proxy:
// {}" when the client cannot use it).
std::expected<http::HttpRequest, AppError> core_download_agent(const std::optional<std::string>& proxy, Redirects redirects);

// The end of one release question's time (see DownloadEndpoints::question_time).
using Deadline = std::chrono::steady_clock::time_point;
Deadline question_deadline(const DownloadEndpoints& endpoints);
// Shortens the request's time-outs to what is left before `deadline`; false
// when nothing is left, and the request should not be sent.
bool fit_to_deadline(http::HttpRequest& request, Deadline deadline);
// The failure of a source that was not asked because the question's time ran out.
inline constexpr std::string_view k_out_of_time = "not asked: the lookup's time ran out";

// The text of a failure that goes inside another core failure's text: a
// core failure's own text, without its "core error: " prefix; any other
// failure's display text.
std::string inner_text(const AppError& error);

// GET of a latest-release page without following its redirect: the tag that
// its Location names. `name_page` adds " for {page}" to the status failure.
std::expected<std::string, AppError> latest_tag_from_releases_page(const std::string& page,
                                                                   const std::optional<std::string>& proxy,
                                                                   bool name_page, Deadline deadline);

// The latest release of `kind` for this machine; the pinned one (after one
// warning line, with the reason in `lookup_error`) when the release host
// cannot tell within the question's time. Blocking.
CoreRelease resolve_core_release(const DownloadEndpoints& endpoints, CoreKind kind,
                                 const std::optional<std::string>& proxy);

// Size and SHA-256 digest of the release's asset as the release service's
// API lists them, filled into `release` when it answers; nothing changes when
// it cannot be asked. Answers why no digest is known ("release details
// unavailable", "no digest listed for the asset"), or none when one is.
// Blocking, bounded to a few seconds.
std::optional<std::string> learn_release_asset_facts(const DownloadEndpoints& endpoints, CoreKind kind,
                                                     const std::optional<std::string>& proxy, CoreRelease& release);

// `tag_name` of one release object / of every release of a list, in order.
// The error names the record it expected ("struct TagOnly", "struct
// ReleaseTag"), or the tag that is not a plain release name ("invalid release
// tag: {}").
std::expected<std::string, std::string> read_tag_only(std::string_view body);
std::expected<std::vector<std::string>, std::string> read_release_tags(std::string_view body);

// A release tag without its leading "v"s: "v1.2.3" and "1.2.3" name one release.
std::string_view strip_leading_v(std::string_view s);

// The two headers every request to the release API carries.
std::vector<std::string> release_api_headers();

}  // namespace brevanto::downloads
