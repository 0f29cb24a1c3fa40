/*
 * Turns a core kind into a concrete release: a version, an asset file name and a download address
 * for this machine. resolve_core_release reads the tag out of the latest page's redirect and
 * builds the release from it; when that fails, the pinned tag goes through the same builder, so
 * the caller gets a release either way. learn_release_asset_facts runs on such a built release,
 * because it finds size and digest by the asset name the builder made. Requests start in
 * core_download_agent, and one deadline per lookup question bounds them. Versions compare as texts
 * split into numbers and a prerelease.
 */
#include "downloads/core_release.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "http/http_body.hpp"
#include "http/upstream_proxy.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::downloads {
namespace {

constexpr std::string_view k_user_agent = "BrevantoProxy/0.1 (core-downloader)";
// A redirect answer's body is never used; this only bounds what is read.
constexpr std::uint64_t k_redirect_body_limit = 64 * 1024;
// 8,388,608 bytes; an API answer describes every asset of a release, so it needs far more room
// than a redirect's body.
constexpr std::uint64_t k_api_body_limit = 8 * 1024 * 1024;

// A variable that is set but empty counts as unset. The value is copied, since a later change of
// the environment may invalidate what getenv returned.
std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  if (value && *value) return value;
  return std::string(fallback);
}

// Accepts tabs and printable ASCII only, so line breaks, other control characters and bytes from
// 0x80 up are refused. An empty text passes.
bool is_header_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x20 && u <= 0x7e);
  });
}

std::string expected_struct(std::string_view name) { return fmt::format("expected struct {}", name); }

// A release text becomes a cache entry, an address, a file name and a page's
// text: one that is not a plain release name is refused as it is read.
std::expected<std::string, std::string> plain_tag(std::string tag) {
  // The check reads the normalized label, and so the length limit counts that label, but the
  // caller gets the tag back just as it was published.
  if (!is_plain_release_tag(runtime::normalize_version_label(tag))) {
    return std::unexpected(fmt::format("invalid release tag: {}", tag));
  }
  return tag;
}

// "missing field `tag_name`" or the type complaint, naming the record.
std::expected<std::string, std::string> tag_of(const nlohmann::json& value, std::string_view record) {
  if (!value.is_object())
    return std::unexpected(fmt::format("invalid type: {}, {}", value.type_name(), expected_struct(record)));
  const auto it = value.find("tag_name");
  if (it == value.end()) return std::unexpected(std::string("missing field `tag_name`"));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", it->type_name()));
  return plain_tag(it->get<std::string>());
}

// Both the default and the upper bound: question_time_setting can shorten it, never lengthen it.
constexpr std::chrono::milliseconds k_question_time{120'000};

std::chrono::milliseconds question_time_setting() {
  const std::string text = env_or("BREVANTO_RELEASE_TIMEOUT_MS", "");
  std::int64_t ms = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The whole text must be one positive number: "5000" gives 5 seconds, while "90s" stops before
  // the end, "0" is not positive and a number past 64 bits sets an error code, so these three give
  // the default. "300000" is valid but is cut to 120,000 below.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return k_question_time;
  return std::min(std::chrono::milliseconds(ms), k_question_time);
}

}  // namespace

std::string_view strip_leading_v(std::string_view s) {
  while (s.starts_with('v')) s.remove_prefix(1);
  return s;
}

// Overrides are used as they are, with no slash added or removed. Addresses are glued together
// from them: a "/" is put after release_host, but none after api_base, so an api_base without its
// final slash would run into "repos".
DownloadEndpoints download_endpoints() {
  return DownloadEndpoints{
      .release_host = env_or("BREVANTO_RELEASE_HOST", "https://github.com"),
      .api_base = env_or("BREVANTO_RELEASE_API", "https://api.github.com/"),
      .app_repository = env_or("BREVANTO_APP_REPOSITORY", "brevanto/brevanto"),
      .mirror_prefix = env_or("BREVANTO_DOWNLOAD_MIRROR", "https://ghfast.top/"),
      .geodata_base =
          env_or("BREVANTO_GEODATA_BASE", "https://github.com/Loyalsoldier/v2ray-rules-dat/releases/latest/download"),
      .mihomo_geodata_base = env_or("BREVANTO_MIHOMO_GEODATA_BASE",
                                    "https://github.com/MetaCubeX/meta-rules-dat/releases/latest/download"),
      .question_time = question_time_setting(),
  };
}

const ReleasePlatforms& host_release_platforms() {
#if defined(__aarch64__)
  // Built once, on first use, and alive until the program ends, so callers may keep references
  // into it. The second text differs because Xray names its x86-64 builds "64", not "amd64".
  static const ReleasePlatforms platforms{"linux-arm64", "linux-arm64-v8a", "linux-arm64", false};
#else
  static const ReleasePlatforms platforms{"linux-amd64", "linux-64", "linux-amd64", false};
#endif
  return platforms;
}

// The result refers into `platforms` and must not outlive it.
const std::string& release_platform(const ReleasePlatforms& platforms, CoreKind kind) {
  switch (kind) {
    case CoreKind::Xray:
      return platforms.xray;
    case CoreKind::Mihomo:
      return platforms.mihomo;
    // This case leaves the switch so that the final return serves it. The switches over CoreKind
    // here have no default label, which lets a compiler warn when a new kind is added and not
    // handled.
    case CoreKind::Singbox:
      break;
  }
  return platforms.singbox;
}

std::string_view core_release_repository(CoreKind kind) {
  switch (kind) {
    case CoreKind::Xray:
      return "XTLS/Xray-core";
    case CoreKind::Mihomo:
      return "MetaCubeX/mihomo";
    case CoreKind::Singbox:
      break;
  }
  return "SagerNet/sing-box";
}

// A tag changed here must belong to a release whose asset carries the name release_asset_file_name
// builds, because the fallback download address is derived from it without asking the release
// host.
std::string_view pinned_release_tag(CoreKind kind) {
  switch (kind) {
    case CoreKind::Xray:
      return "v26.3.27";
    case CoreKind::Mihomo:
      return "v1.19.30";
    case CoreKind::Singbox:
      break;
  }
  return "v1.13.18";
}

std::string core_release_json(const CoreRelease& r) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind");
  w.string(r.kind);
  w.key("version");
  w.string(r.version);
  w.key("asset_name");
  w.string(r.asset_name);
  w.key("download_url");
  w.string(r.download_url);
  w.key("size");
  // An unknown size is written as 0, not as null.
  w.unsigned_int(r.size);
  w.key("platform");
  w.string(r.platform);
  w.key("source");
  w.string(r.source);
  // The key is written in both cases, so the record has the same eight fields with or without an
  // error.
  w.key("lookup_error");
  if (r.lookup_error)
    w.string(*r.lookup_error);
  else
    w.null();
  w.end_object();
  return w.take();
}

bool is_plain_release_tag(std::string_view tag) {
  // The empty test is needed because all_of holds for an empty text. Leaving out "/", "%", "?" and
  // "#" keeps a tag from changing the address or the path it is put into.
  return !tag.empty() && tag.size() <= k_max_release_tag && std::all_of(tag.begin(), tag.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '+';
  });
}

std::expected<std::string, AppError> resolve_latest_release_tag(std::string_view location) {
  // The query goes first, so that a marker inside it cannot be taken for the tag's. Without a "?"
  // the whole text is kept.
  std::string_view cut = location.substr(0, location.find('?'));
  constexpr std::string_view marker = "/releases/tag/";
  const auto at = cut.rfind(marker);
  if (at != std::string_view::npos) {
    std::string_view tag = cut.substr(at + marker.size());
    while (tag.ends_with('/')) tag.remove_suffix(1);
    auto label = runtime::normalize_version_label(tag);
    // Emptiness is tested on the raw tag: a label starts with "v" even when nothing follows, so an
    // empty tag could pass the plain check. A tag such as "a/b" fails that check because of its
    // slash.
    if (!tag.empty() && is_plain_release_tag(label)) return label;
  }
  return std::unexpected(AppError::core(fmt::format("unexpected release url: {}", location)));
}

// Builds the exact name under which the release lists its file; a small difference means a failed
// download and no digest match. With version "v1.13.18", platform "linux-amd64" and no zips,
// sing-box gives "sing-box-1.13.18-linux-amd64.tar.gz". Xray's name holds no version and is a zip
// whatever `zip_archives` says.
std::string release_asset_file_name(CoreKind kind, std::string_view version, std::string_view platform,
                                    bool zip_archives) {
  // Mihomo's names add their own "v" below, so a kept one would give "vv1.19.30".
  const std::string_view number = strip_leading_v(version);
  switch (kind) {
    case CoreKind::Xray:
      return fmt::format("Xray-{}.zip", platform);
    case CoreKind::Mihomo: {
      const std::string_view ext = zip_archives ? "zip" : "gz";
      // The amd64 build taken is the "compatible" one:
      // "mihomo-linux-amd64-compatible-v1.19.30.gz", against "mihomo-linux-arm64-v1.19.30.gz".
      if (platform.ends_with("amd64")) return fmt::format("mihomo-{}-compatible-v{}.{}", platform, number, ext);
      return fmt::format("mihomo-{}-v{}.{}", platform, number, ext);
    }
    case CoreKind::Singbox:
      break;
  }
  return fmt::format("sing-box-{}-{}.{}", number, platform, zip_archives ? "zip" : "tar.gz");
}

// Fills only what can be derived without a request: size stays 0, the digest stays unset and
// `source` stays "given" until a caller changes them. The version is normalized but not checked,
// so a tag from outside has to pass is_plain_release_tag beforehand.
CoreRelease core_release_target(const DownloadEndpoints& endpoints, CoreKind kind, std::string_view version,
                                const ReleasePlatforms& platforms) {
  CoreRelease r;
  r.kind = std::string(core_kind_text(kind));
  r.version = runtime::normalize_version_label(version);
  r.platform = release_platform(platforms, kind);
  r.asset_name = release_asset_file_name(kind, r.version, r.platform, platforms.zip_archives);
  // The folder is the label with its "v", even where the file name drops it, as sing-box's does.
  r.download_url = fmt::format("{}/{}/releases/download/{}/{}", endpoints.release_host, core_release_repository(kind),
                               r.version, r.asset_name);
  return r;
}

// The list is never empty: an empty text gives a single 0. Empty pieces count too, so "1..2" gives
// 1, 0, 2 and "1." gives 1, 0.
std::vector<std::uint32_t> version_number_parts(std::string_view text) {
  std::string_view rest = strip_leading_v(trim_ascii(text));
  std::vector<std::uint32_t> out;
  while (true) {
    const auto end = rest.find_first_of(".-+");
    const std::string_view piece = rest.substr(0, end);
    std::uint32_t n = 0;
    const bool digits =
        !piece.empty() && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits) {
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
      if (ec != std::errc() || p != piece.data() + piece.size()) n = 0;
    }
    out.push_back(n);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

namespace {

// A version's parts: the release numbers before any "-" or "+", the
// prerelease after a "-", without the build after a "+" (which never orders).
struct VersionText {
  std::vector<std::uint32_t> numbers;
  // Points into the text that was read, which must outlive this record.
  std::string_view prerelease;  // empty for a release
};

VersionText read_version_text(std::string_view text) {
  std::string_view rest = strip_leading_v(trim_ascii(text));
  // The build part is cut before the dash is looked for, since it may hold a dash itself:
  // "1.2.0+a-b" would otherwise read as the prerelease "b". "v1.13.0-beta.2+x" gives the numbers
  // 1, 13, 0 and the prerelease "beta.2".
  rest = rest.substr(0, rest.find('+'));
  const auto dash = rest.find('-');
  return {.numbers = version_number_parts(rest.substr(0, dash)),
          .prerelease = dash == std::string_view::npos ? std::string_view() : rest.substr(dash + 1)};
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -1, 0 or 1 as `a` orders before, with or after `b`: digits as numbers of
// any length (below any other text), other texts by their bytes.
int compare_identifier(std::string_view a, std::string_view b) {
  const bool a_number = all_digits(a), b_number = all_digits(b);
  if (a_number != b_number) return a_number ? -1 : 1;
  // No conversion takes place, so long numbers cannot overflow. Once leading zeros are gone, the
  // longer text is the larger number ("10" over "9"), and texts of equal length order correctly by
  // their bytes. A lone "0" is kept.
  if (a_number) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  }
  const int order = a.compare(b);
  return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Field by field at the dots; with all shared fields equal, more fields order after.
int compare_prerelease(std::string_view a, std::string_view b) {
  while (true) {
    const auto a_dot = a.find('.'), b_dot = b.find('.');
    if (const int order = compare_identifier(a.substr(0, a_dot), b.substr(0, b_dot)); order != 0) return order;
    // One side has run out of fields. Equal positions here mean that both have, so the texts are
    // equal; otherwise the one with a dot left is longer and orders after: "beta" comes before
    // "beta.1".
    if (a_dot == std::string_view::npos || b_dot == std::string_view::npos) {
      if (a_dot == b_dot) return 0;
      return a_dot == std::string_view::npos ? -1 : 1;
    }
    a.remove_prefix(a_dot + 1);
    b.remove_prefix(b_dot + 1);
  }
}

}  // namespace

// A strict order: for equal versions the answer is false both ways, so an update check does not
// offer the installed version again. "1.13.0-rc.1" is newer than "1.13.0-beta.2": the numbers tie
// and "rc" sorts above "beta".
bool is_newer_version(std::string_view a, std::string_view b) {
  const auto x = read_version_text(a);
  const auto y = read_version_text(b);
  const auto shared = std::min(x.numbers.size(), y.numbers.size());
  for (std::size_t i = 0; i < shared; ++i) {
    if (x.numbers[i] != y.numbers[i]) return x.numbers[i] > y.numbers[i];
  }
  // Missing numbers are not read as zeros, so "1.13.0" is newer than "1.13". This is decided
  // before prereleases are looked at, so "1.13.0-rc.1" is newer than "1.13" as well.
  if (x.numbers.size() != y.numbers.size()) return x.numbers.size() > y.numbers.size();
  // The same release numbers: the release is newer than any of its prereleases.
  if (x.prerelease.empty() || y.prerelease.empty()) return x.prerelease.empty() && !y.prerelease.empty();
  return compare_prerelease(x.prerelease, y.prerelease) > 0;
}

std::expected<http::HttpRequest, AppError> core_download_agent(const std::optional<std::string>& proxy, Redirects redirects) {
  http::HttpRequest request;
  request.user_agent = std::string(k_user_agent);
  request.connect_timeout = std::chrono::seconds(5);
  request.timeout = std::chrono::seconds(120);
  request.follow_redirects = redirects == Redirects::UpTo10;
  request.max_redirects = 10;
  if (proxy) {
    // Checked before anything is sent, so an unusable proxy ends the request with a clear error.
    if (auto valid = http::check_proxy_url(*proxy); !valid) {
      return std::unexpected(AppError::core("download proxy: " + valid.error()));
    }
    request.proxy = *proxy;
    // A proxy taken from the environment comes with the environment's exclusions.
    request.no_proxy = http::env_proxy_exclusions(*proxy);
  }
  return request;
}

// Take it once per question and hand the same value to each request; a new one would start the
// time again. The steady clock keeps it unaffected by changes of the system time.
Deadline question_deadline(const DownloadEndpoints& endpoints) {
  return std::chrono::steady_clock::now() + endpoints.question_time;
}

// Measures from now, so call it right before sending. With 30 s left, a 120 s time-out becomes 30
// s and a 5 s connect time-out stays; with 2 s left both become 2 s. On false the request is
// unchanged.
bool fit_to_deadline(http::HttpRequest& request, Deadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // Under a tenth of a second no server answers; and 0 would mean no limit.
  if (left < std::chrono::milliseconds(100)) return false;
  // A time-out of 0 means no limit, and a plain minimum would keep it, so it is replaced by the
  // time left.
  request.timeout = request.timeout.count() == 0 ? left : std::min(request.timeout, left);
  request.connect_timeout = std::min(request.connect_timeout, left);
  return true;
}

std::string inner_text(const AppError& error) {
  return error.kind == AppErrorKind::Core ? error.text : error.message();
}

std::expected<std::string, AppError> latest_tag_from_releases_page(const std::string& page,
                                                                   const std::optional<std::string>& proxy,
                                                                   bool name_page, Deadline deadline) {
  // Redirects stay off because the answer is the redirect itself: following it would fetch the
  // release page and lose the Location that names the tag.
  auto request = core_download_agent(proxy, Redirects::None);
  if (!request) return std::unexpected(request.error());
  if (!fit_to_deadline(*request, deadline)) {
    return std::unexpected(AppError::core(fmt::format("github releases page: {}", k_out_of_time)));
  }
  request->url = page;
  auto response = http::read_body_limited(*request, "redirect body too large", k_redirect_body_limit);
  if (!response) return std::unexpected(AppError::core("github releases page: " + response.error().text));
  if (response->status < 300 || response->status > 399) {
    const auto status = http::http_status_text(response->status);
    return std::unexpected(AppError::core(
        name_page ? fmt::format("github releases page status {} (expected redirect) for {}", status, page)
                  : fmt::format("github releases page status {} (expected redirect)", status)));
  }
  const auto location = response->header("location");
  // The text is checked before use because resolve_latest_release_tag quotes it in its error, and
  // resolve_core_release writes that error to the log.
  if (!location || !is_header_text(*location)) {
    return std::unexpected(AppError::core("github releases redirect missing location"));
  }
  return resolve_latest_release_tag(*location);
}

// Has no failure result: a failed lookup shows only in `source` and `lookup_error`. The size and
// digest are still unknown in what it returns.
CoreRelease resolve_core_release(const DownloadEndpoints& endpoints, CoreKind kind,
                                 const std::optional<std::string>& proxy) {
  const std::string display(core_kind_display_name(kind));
  append_app_log(LogLevel::Info, "core",
                 fmt::format("{}: fetching latest release (proxy={})", display,
                             proxy ? http::redact_proxy_url(*proxy) : std::string("none")));
  const auto page = fmt::format("{}/{}/releases/latest", endpoints.release_host, core_release_repository(kind));
  // The deadline starts here, after the log line, and covers this single request.
  auto tag = latest_tag_from_releases_page(page, proxy, true, question_deadline(endpoints));
  if (tag) {
    auto release = core_release_target(endpoints, kind, *tag, host_release_platforms());
    release.source = "lookup";
    return release;
  }
  append_app_log(LogLevel::Warn, "core",
                 fmt::format("{}: github releases page unreachable ({}); falling back to pinned {}", display,
                             tag.error().message(), pinned_release_tag(kind)));
  auto release = core_release_target(endpoints, kind, pinned_release_tag(kind), host_release_platforms());
  release.source = "pinned";
  release.lookup_error = tag.error().message();
  return release;
}

// `release` needs its version and asset_name set, as core_release_target leaves them. The size may
// be filled in even when the answer is that no digest is listed.
std::optional<std::string> learn_release_asset_facts(const DownloadEndpoints& endpoints, CoreKind kind,
                                                     const std::optional<std::string>& proxy, CoreRelease& release) {
  const std::string unavailable = "release details unavailable";
  const std::string no_digest = "no digest listed for the asset";
  auto request = core_download_agent(proxy, Redirects::UpTo10);
  if (!request) return unavailable;
  request->url =
      fmt::format("{}repos/{}/releases/tags/{}", endpoints.api_base, core_release_repository(kind), release.version);
  request->headers = release_api_headers();
  // Shorter than the agent's 120 s, as these details are optional: without them the caller gets a
  // reason, not an error.
  request->timeout = std::chrono::seconds(15);
  auto response = http::read_body_limited(*request, "release body too large", k_api_body_limit);
  if (!response || response->status < 200 || response->status > 299) return unavailable;
  // Parsing without exceptions gives a discarded value for bad JSON, which the object test below
  // turns into "unavailable".
  const auto doc = nlohmann::json::parse(response->body, nullptr, false);
  if (!doc.is_object() || !doc.contains("assets") || !doc["assets"].is_array()) return unavailable;
  for (const auto& asset : doc["assets"]) {
    if (!asset.is_object() || asset.value("name", std::string()) != release.asset_name) continue;
    if (const auto size = asset.find("size"); size != asset.end() && size->is_number_unsigned())
      release.size = size->get<std::uint64_t>();
    if (const auto digest = asset.find("digest"); digest != asset.end() && digest->is_string()) {
      const auto text = digest->get<std::string>();
      constexpr std::string_view prefix = "sha256:";
      // Only SHA-256 counts: 7 characters of prefix and 64 of digest, 71 in all. A digest of
      // another kind or length leaves `sha256` unset. Lower case gives the digest one spelling for
      // comparing.
      if (text.starts_with(prefix) && text.size() == prefix.size() + 64) {
        release.sha256 = ascii_lower(std::string_view(text).substr(prefix.size()));
        return std::nullopt;
      }
    }
    // The asset's name matched, so the search ends here even without a usable digest.
    return no_digest;
  }
  return no_digest;
}

std::expected<std::string, std::string> read_tag_only(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("expected value: body is not JSON"));
  // Both shapes are accepted: ["v1.2.3"] reads the same as an object whose tag_name is "v1.2.3".
  // Elements after the first are ignored.
  if (doc.is_array()) {
    // A sequence of the record's fields in order.
    if (doc.empty())
      return std::unexpected(std::string("invalid length 0, ") + expected_struct("TagOnly") + " with 1 element");
    if (!doc[0].is_string())
      return std::unexpected(fmt::format("invalid type: {}, expected a string", doc[0].type_name()));
    return plain_tag(doc[0].get<std::string>());
  }
  return tag_of(doc, "TagOnly");
}

// All or nothing: one element without a plain tag fails the whole list, and the tags read before
// it are dropped. An empty array is valid and gives an empty list.
std::expected<std::vector<std::string>, std::string> read_release_tags(std::string_view body) {
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return std::unexpected(std::string("expected value: body is not JSON"));
  if (!doc.is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", doc.type_name()));
  std::vector<std::string> tags;
  for (const auto& element : doc) {
    auto tag = tag_of(element, "ReleaseTag");
    if (!tag) return std::unexpected(tag.error());
    tags.push_back(std::move(*tag));
  }
  return tags;
}

std::vector<std::string> release_api_headers() {
  return {"Accept: application/vnd.github+json", "X-GitHub-Api-Version: 2022-11-28"};
}

}  // namespace brevanto::downloads
