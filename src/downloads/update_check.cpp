/*
 * Answers whether a newer release of the program or of a core exists and renders both answers as
 * JSON. The program check reads the cache file first, then asks the releases page and, if that
 * fails, the API. A success rewrites the cache; a failure with an old entry at hand postpones the
 * next unforced lookup and returns that entry with the error attached. The core check keeps no
 * cache here and either resolves a release directly or reads the newest tag from a list, falling
 * back to the mirror. Sources tried in turn share one deadline, taken before the first request.
 */
#include "downloads/update_check.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "downloads/core_release.hpp"
#include "http/http_body.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t k_update_body_limit = 8 * 1024 * 1024;
constexpr std::uintmax_t k_cache_file_limit = 64 * 1024;

fs::path cache_path(const fs::path& data_dir) { return data_dir / "update_cache.json"; }

// A failed type check only clears ok and nothing here sets it again, so one flag can collect the
// verdict over several fields and be tested once at the end. A JSON null is a valid absent value
// and leaves ok alone.
std::optional<std::string> opt_text(const nlohmann::json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string())
    ok = false;
  else
    return v.get<std::string>();
  return std::nullopt;
}
std::optional<std::uint64_t> opt_number(const nlohmann::json& v, bool& ok) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned())
    ok = false;
  else
    return v.get<std::uint64_t>();
  return std::nullopt;
}

// A clock before the epoch counts as 0; cast directly, -1 would become the largest unsigned value
// and make a cached entry look ancient.
std::uint64_t now_secs(const Clock& clock) {
  const auto secs = clock.now_secs();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// The releases page's redirect, then the API's latest release.
std::expected<std::string, AppError> app_release_from_api(const DownloadEndpoints& endpoints,
                                                          const std::optional<std::string>& proxy, Deadline deadline) {
  auto request = core_download_agent(proxy, Redirects::UpTo10);
  if (!request) return std::unexpected(request.error());
  if (!fit_to_deadline(*request, deadline)) {
    return std::unexpected(AppError::core(fmt::format("github api: {}", k_out_of_time)));
  }
  const auto url = fmt::format("{}repos/{}/releases/latest", endpoints.api_base, endpoints.app_repository);
  request->url = url;
  request->headers = release_api_headers();
  auto response = http::read_body_limited(*request, "body too large", k_update_body_limit);
  if (!response) {
    // Request means that no final response arrived. The other kinds mean that an answer began but
    // could not be taken whole, which is reported as a parse failure.
    if (response.error().kind == http::HttpFailureKind::Request) {
      return std::unexpected(AppError::core("github api: " + response.error().text));
    }
    return std::unexpected(AppError::core("parse github release: " + response.error().text));
  }
  if (response->status < 200 || response->status > 299) {
    return std::unexpected(
        AppError::core(fmt::format("github api status {} for {}", http::http_status_text(response->status), url)));
  }
  auto tag = read_tag_only(response->body);
  if (!tag) return std::unexpected(AppError::core("parse github release: " + tag.error()));
  return runtime::normalize_version_label(*tag);
}

// Holds one of three outcomes: a tag, a fatal error, or neither, in which case retry_error says
// why. check_core_update tests fatal first, then tag, and reads retry_error last.
struct ApiAttempt {
  std::optional<std::string> tag;
  std::optional<AppError> fatal;  // ends the check; the mirror is not tried
  std::string retry_error;        // the mirror is tried
};

// Sorts failures into those that let the mirror be tried and those that end the check. No time
// left, a failed request or a status outside 200 to 299 is retryable; a body cut short or too
// large, unreadable JSON or an empty list is fatal. The tag is the first one read, so the order of
// the answer decides what counts as newest.
ApiAttempt newest_tag_from_list(const std::string& url, const std::optional<std::string>& proxy,
                                std::string_view repository, bool mirror, Deadline deadline) {
  auto request = core_download_agent(proxy, Redirects::UpTo10);
  if (!request) return {std::nullopt, request.error(), {}};
  if (!fit_to_deadline(*request, deadline)) return {std::nullopt, std::nullopt, std::string(k_out_of_time)};
  request->url = url;
  request->headers = release_api_headers();
  auto response = http::read_body_limited(*request, "body too large", k_update_body_limit);
  const std::string parse_lead = mirror ? "parse github releases (mirror): " : "parse github releases: ";
  if (!response) {
    if (response.error().kind == http::HttpFailureKind::Request) return {std::nullopt, std::nullopt, response.error().text};
    return {std::nullopt, AppError::core(parse_lead + response.error().text), {}};
  }
  if (response->status < 200 || response->status > 299) {
    // check_core_update recognises this case by the leading "status ", so the word and its space
    // must stay.
    return {std::nullopt, std::nullopt, "status " + http::http_status_text(response->status)};
  }
  auto tags = read_release_tags(response->body);
  if (!tags) return {std::nullopt, AppError::core(parse_lead + tags.error()), {}};
  if (tags->empty()) return {std::nullopt, AppError::core(fmt::format("no releases found for {}", repository)), {}};
  return {std::move(tags->front()), std::nullopt, {}};
}

}  // namespace

std::string app_update_info_json(const AppUpdateInfo& info) {
  json::TextWriter w;
  w.begin_object();
  w.key("current_version");
  w.string(info.current_version);
  w.key("latest_version");
  w.string(info.latest_version);
  w.key("update_available");
  w.boolean(info.update_available);
  w.key("cached");
  w.boolean(info.cached);
  w.key("checked_at");
  if (info.checked_at)
    w.unsigned_int(*info.checked_at);
  else
    w.null();
  w.key("lookup_error");
  if (info.lookup_error)
    w.string(*info.lookup_error);
  else
    w.null();
  w.end_object();
  return w.take();
}

// The label goes to the comparison as received and loses its leading v just for display.
// lookup_error stays empty here; check_app_update fills it in when an old answer is served after a
// failure.
AppUpdateInfo build_app_update_info(std::string_view current, std::string_view latest_label,
                                    std::optional<std::uint64_t> checked_at, bool cached) {
  return AppUpdateInfo{
      .current_version = std::string(current),
      .latest_version = std::string(strip_leading_v(latest_label)),
      .update_available = is_newer_version(latest_label, current),
      .cached = cached,
      .checked_at = checked_at,
  };
}

// Accepts two layouts: an object with named fields, or an array in the order latest_version,
// checked_at, next_try_at, such as ["v1.2.0", 1000, 0]. A record is taken whole or not at all: one
// field of a wrong type gives the empty cache, and the next check asks online.
AppUpdateCache read_update_cache(const fs::path& data_dir) {
  auto text = read_file_limited(cache_path(data_dir), k_cache_file_limit);
  if (!text) return {};
  // With exceptions off, broken JSON gives a discarded value, which is neither object nor array
  // and ends in the last else.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  AppUpdateCache cache;
  bool ok = true;
  if (doc.is_object()) {
    const auto next = doc.find("next_try_at");
    // next_try_at is the one required field; the other two may be missing or null, and
    // check_app_update then treats the cache as having no entry.
    if (next == doc.end() || !next->is_number_unsigned()) return {};
    cache.next_try_at = next->get<std::uint64_t>();
    if (auto it = doc.find("latest_version"); it != doc.end()) cache.latest_version = opt_text(*it, ok);
    if (auto it = doc.find("checked_at"); it != doc.end()) cache.checked_at = opt_number(*it, ok);
  } else if (doc.is_array() && doc.size() == 3) {
    cache.latest_version = opt_text(doc[0], ok);
    cache.checked_at = opt_number(doc[1], ok);
    if (!doc[2].is_number_unsigned()) return {};
    cache.next_try_at = doc[2].get<std::uint64_t>();
  } else {
    return {};
  }
  if (!ok) return {};
  // An entry an older version stored from a hostile answer is not served.
  if (cache.latest_version && !is_plain_release_tag(*cache.latest_version)) return {};
  return cache;
}

void write_update_cache(const fs::path& data_dir, const AppUpdateCache& cache) {
  json::TextWriter w;
  w.begin_object();
  w.key("latest_version");
  if (cache.latest_version)
    w.string(*cache.latest_version);
  else
    w.null();
  w.key("checked_at");
  if (cache.checked_at)
    w.unsigned_int(*cache.checked_at);
  else
    w.null();
  w.key("next_try_at");
  w.unsigned_int(cache.next_try_at);
  w.end_object();
  (void)write_file_atomic(
      cache_path(data_dir), w.text(),
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::expected<AppUpdateInfo, AppError> check_app_update(const DownloadEndpoints& endpoints, const fs::path& data_dir,
                                                        std::string_view current_version, bool force,
                                                        const std::function<std::optional<std::string>()>& proxy_of,
                                                        const Clock& clock) {
  const std::uint64_t now = now_secs(clock);
  const auto cache = read_update_cache(data_dir);
  const bool has_entry = cache.latest_version && cache.checked_at;
  if (!force && has_entry) {
    // An entry dated ahead of the clock gets age 0 instead of wrapping around: checked at 1000 and
    // now 900 counts as fresh. With the limit of 21,600 seconds, an age of 21,599 is served and
    // one of 21,600 is looked up again, unless next_try_at still lies ahead.
    const std::uint64_t age = now > *cache.checked_at ? now - *cache.checked_at : 0;
    const bool fresh = age < static_cast<std::uint64_t>(k_update_cache_fresh_secs);
    if (now < cache.next_try_at || fresh) {
      return build_app_update_info(current_version, *cache.latest_version, cache.checked_at, true);
    }
  }
  const auto proxy = proxy_of ? proxy_of() : std::nullopt;
  const auto page = fmt::format("{}/{}/releases/latest", endpoints.release_host, endpoints.app_repository);
  // Both sources share one question's time: after a silent releases page
  // the API gets only what is left of it.
  const auto deadline = question_deadline(endpoints);
  auto label = latest_tag_from_releases_page(page, proxy, false, deadline);
  std::optional<AppError> page_error;
  if (!label) {
    page_error = label.error();
    label = app_release_from_api(endpoints, proxy, deadline);
  }
  if (label) {
    // Setting next_try_at to 0 ends a waiting time left by an earlier failure; from here on age
    // alone decides.
    write_update_cache(data_dir, AppUpdateCache{*label, now, 0});
    return build_app_update_info(current_version, *label, now, false);
  }
  // One "core error: " in front of the whole, none inside it.
  auto failure =
      AppError::core(fmt::format("{}; api fallback: {}", inner_text(*page_error), inner_text(label.error())));
  if (has_entry) {
    // Keeps the old version and checked_at, so the entry does not pass for a new answer, and moves
    // just next_try_at: a failure at 50,000 holds off unforced lookups until 50,600. Without an
    // entry nothing is written, and the next call asks again at once.
    write_update_cache(data_dir, AppUpdateCache{cache.latest_version, cache.checked_at, now + k_update_retry_secs});
    auto info = build_app_update_info(current_version, *cache.latest_version, cache.checked_at, true);
    info.lookup_error = failure.message();
    return info;
  }
  return std::unexpected(std::move(failure));
}

std::string core_update_info_json(const CoreUpdateInfo& info) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind");
  w.string(info.kind);
  w.key("latest_version");
  w.string(info.latest_version);
  w.key("update_available");
  w.boolean(info.update_available);
  w.key("asset_name");
  w.string(info.asset_name);
  w.key("size");
  w.unsigned_int(info.size);
  w.key("source");
  w.string(info.source);
  w.key("lookup_error");
  if (info.lookup_error)
    w.string(*info.lookup_error);
  else
    w.null();
  w.end_object();
  return w.take();
}

std::expected<CoreUpdateInfo, AppError> check_core_update(const DownloadEndpoints& endpoints, CoreKind kind,
                                                          const std::optional<std::string>& local_version,
                                                          bool include_prerelease,
                                                          const std::optional<std::string>& proxy) {
  CoreRelease release;
  if (!include_prerelease) {
    // This path has no error branch: a lookup that got no answer shows in the release's source and
    // lookup_error, which are passed on below.
    release = resolve_core_release(endpoints, kind, proxy);
  } else {
    const auto repository = core_release_repository(kind);
    const auto url = fmt::format("{}repos/{}/releases?per_page=1", endpoints.api_base, repository);
    // The mirror gets only what the direct attempt left of the question's time.
    const auto deadline = question_deadline(endpoints);
    auto direct = newest_tag_from_list(url, proxy, repository, false, deadline);
    if (direct.fatal) return std::unexpected(*direct.fatal);
    std::optional<std::string> tag = direct.tag;
    if (!tag) {
      // "status 403 Forbidden" or the client's text, as the direct error.
      const bool status = direct.retry_error.starts_with("status ");
      const auto direct_error = status ? "github api " + direct.retry_error : "github api: " + direct.retry_error;
      const auto mirror = endpoints.mirror_prefix + url;
      append_app_log(LogLevel::Warn, "core",
                     fmt::format("{}: direct releases api failed ({}); trying mirror: {}", core_kind_display_name(kind),
                                 direct_error, mirror));
      // The mirror is asked without the caller's proxy, and a failure here is final because there
      // is no third source.
      auto via_mirror = newest_tag_from_list(mirror, std::nullopt, repository, true, deadline);
      if (via_mirror.fatal) return std::unexpected(*via_mirror.fatal);
      if (!via_mirror.tag) {
        const bool mirror_status = via_mirror.retry_error.starts_with("status ");
        return std::unexpected(
            AppError::core(mirror_status ? fmt::format("{}; mirror {}", direct_error, via_mirror.retry_error)
                                         : fmt::format("{}; mirror: {}", direct_error, via_mirror.retry_error)));
      }
      tag = via_mirror.tag;
      release = core_release_target(endpoints, kind, *tag, host_release_platforms());
      release.source = "mirror";
      // Set even though a version was found, so the caller can show why the direct source was
      // passed over.
      release.lookup_error = AppError::core(direct_error).message();
    } else {
      release = core_release_target(endpoints, kind, *tag, host_release_platforms());
      release.source = "lookup";
    }
  }
  // With no local version to compare against, whatever release was found counts as an update.
  return CoreUpdateInfo{
      .kind = release.kind,
      .latest_version = release.version,
      .update_available = !local_version || is_newer_version(release.version, *local_version),
      .asset_name = release.asset_name,
      .size = release.size,
      .source = release.source,
      .lookup_error = release.lookup_error,
  };
}

}  // namespace brevanto::downloads
