/*
 * Brings one remote rule set up to date, from the download to the stored record.
 * refresh_remote_rule_set_now claims the id, marks the set as downloading, fetches and checks the
 * body, writes it to a new cache file and only then points the set at it. The store is edited in
 * short separate steps, so the set is looked up afresh in each. Once the set is marked, failures
 * go through one path that records and announces them. A replaced cache file is not deleted here
 * but handed back to the caller.
 */
#include "rules/remote_rule_set.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "json/text_writer.hpp"
#include "rules/rule_set_checks.hpp"
#include "rules/srs_reader.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/rule_set_edits.hpp"

namespace brevanto::rules {
namespace fs = std::filesystem;

namespace {

// Guards g_downloading, which is shared by all refreshes in the process and read by the two query
// functions below.
std::mutex g_download_mutex;
std::set<std::string, std::less<>> g_downloading;

// Holds one id in the download set for the life of a refresh.
class DownloadClaim {
 public:
  // The constructor does not insert the id: the caller has done so under the lock, after finding
  // it absent. Creating a claim without that would release another refresh's entry. The destructor
  // covers every way out, and a copy would free the id too early, so copying is deleted.
  explicit DownloadClaim(std::string id) : id_(std::move(id)) {}
  ~DownloadClaim() {
    std::lock_guard lock(g_download_mutex);
    g_downloading.erase(id_);
  }
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;

 private:
  std::string id_;
};

std::string errno_text(int err) { return std::generic_category().message(err); }

AppError not_remote() { return AppError::config("该规则集不是远程规则集"); }

// Writes `bytes` to a file that did not exist before, so a refresh never
// overwrites a file some set still uses: a name taken within the same second
// gets "-2", "-3"... before the extension.
std::expected<fs::path, std::string> write_new_cache_file(const fs::path& dir, const std::string& stem,
                                                          std::string_view ext, std::string_view bytes) {
  for (int n = 1; n < 1000; ++n) {
    const std::string suffix = n == 1 ? "" : "-" + std::to_string(n);
    fs::path path = dir / (stem + suffix + "." + std::string(ext));
    // O_EXCL makes the test for an existing file and its creation one step, so two writers cannot
    // get the same name. Mode 0600 leaves the file to its owner.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The number is saved first because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(path.c_str());
        return std::unexpected(errno_text(err));
      }
      done += static_cast<std::size_t>(w);
    }
    // close can report a write error that came late, so the file counts as written only after it
    // succeeds.
    if (::close(fd) != 0) {
      const int err = errno;
      ::unlink(path.c_str());
      return std::unexpected(errno_text(err));
    }
    return path;
  }
  return std::unexpected(std::string("no free cache file name for ") + stem);
}

struct Checked {
  bool srs = false;
  std::uint32_t rule_count = 0;
  bool contains_ip = false;
  bool needs_core_check = false;  // an SRS set without AdGuard items
};

std::expected<Checked, std::string> check_downloaded(std::string_view bytes) {
  // JSON is tried first, and its error is the one returned when the bytes do not start with "SRS"
  // either. A broken SRS file gets the SRS reader's error instead.
  auto source = check_source_rule_set_json(bytes);
  if (source) return Checked{false, source->rule_count, source->contains_ip, false};
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "SRS") {
    auto srs = parse_srs(bytes, false);
    if (!srs) return std::unexpected("SRS 校验失败: " + srs.error());
    // The IP flag is a placeholder at this point. The refresh replaces it and the rule count from
    // the core's output when that check is needed and a core is there.
    return Checked{true, srs->rule_count, false, !srs->has_ad_guard};
  }
  return std::unexpected(std::move(source.error()));
}

struct Recorded {
  // Copied inside the edit, so the result does not depend on the store once its lock is gone.
  RuleSet set;
  std::optional<std::string> previous_path;
};

}  // namespace

std::optional<std::string> normalize_update_interval(std::string_view text) {
  const std::string value = ascii_lower(trim_unicode_space(text));
  for (std::string_view known : {"1h", "12h", "24h", "disabled"}) {
    if (value == known) return value;
  }
  return std::nullopt;
}

std::string remote_rule_set_status_json(std::string_view id, std::string_view status,
                                        const std::optional<std::string>& error) {
  json::TextWriter w;
  w.begin_object();
  w.key("id");
  w.string(id);
  w.key("status");
  w.string(status);
  w.key("error");
  if (error) w.string(*error);
  else w.null();
  w.end_object();
  return w.take();
}

std::string safe_rule_set_file_id(std::string_view id) {
  // Works byte by byte: "a.b/c" becomes "a_b_c", and a two-byte character becomes two underscores.
  // With no "/" or "." left, an id cannot lead out of the cache folder. Different ids may give the
  // same text; write_new_cache_file keeps their files apart.
  std::string out(id);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

bool remote_rule_set_downloading(std::string_view id) {
  std::lock_guard lock(g_download_mutex);
  return g_downloading.contains(id);
}

std::set<std::string> remote_rule_sets_downloading() {
  std::lock_guard lock(g_download_mutex);
  return {g_downloading.begin(), g_downloading.end()};
}

std::expected<RemoteRuleSetRefresh, std::string> refresh_remote_rule_set_now(const RemoteRuleSetEnv& env,
                                                                             std::string_view id_view) {
  const std::string id(id_view);
  {
    std::lock_guard lock(g_download_mutex);
    // Test and insert share one lock, so of two simultaneous calls for an id just one goes on.
    if (g_downloading.contains(id)) return std::unexpected(std::string("该远程规则集正在下载"));
    g_downloading.insert(id);
  }
  DownloadClaim claim(id);

  const std::int64_t now = std::max<std::int64_t>(env.clock->now_secs(), 0);
  const bool via_proxy = env.core_running();

  // The attempt. A save that fails keeps nothing of it, so the set is not
  // left "downloading" with nothing under way.
  std::string url;
  std::uint16_t mixed_port = 0;
  auto attempt = storage::mutate_store(env.store, [&](StoreData& data) -> std::expected<void, AppError> {
    RuleSet* set = storage::find_rule_set(data.rule_sets, id);
    if (!set) return std::unexpected(AppError::not_found(id));
    if (!set->remote) return std::unexpected(not_remote());
    set->remote->download_status = "downloading";
    set->remote->download_error.reset();
    set->remote->last_attempt = now;
    // Address and port are copied out so that the download runs outside the edit.
    url = set->remote->url;
    mixed_port = data.settings.mixed_port;
    return {};
  });
  if (!attempt) return std::unexpected(attempt.error().message());
  env.emit(k_remote_rule_set_status_event, remote_rule_set_status_json(id, "downloading", std::nullopt));

  // From here on a failure is recorded on the set and announced.
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    (void)storage::mutate_store(env.store, [&](StoreData& data) -> std::expected<void, AppError> {
      // Only status and error text change. The earlier local_path and last_update stay, so the set
      // keeps its old cache file after a failed refresh. The result of this save is ignored, as
      // the caller should get the original error; text is moved last because the edit and the
      // event still need it.
      RuleSet* set = storage::find_rule_set(data.rule_sets, id);
      if (set && set->remote) {
        set->remote->download_status = "error";
        set->remote->download_error = text;
      }
      return {};
    });
    env.emit(k_remote_rule_set_status_event, remote_rule_set_status_json(id, "error", text));
    return std::unexpected(std::move(text));
  };

  std::expected<std::string, std::string> body = std::unexpected(std::string());
  if (via_proxy) {
    body = env.download(url, mixed_port);
    // Only a failed transfer is retried directly. A body that arrives through the proxy but fails
    // the checks below ends the refresh.
    if (!body) {
      auto direct = env.download(url, std::nullopt);
      if (!direct) return fail("代理下载失败: " + body.error() + "; 直连下载失败: " + direct.error());
      body = std::move(direct);
    }
  } else {
    body = env.download(url, std::nullopt);
    if (!body) return fail(std::move(body.error()));
  }

  auto checked = check_downloaded(*body);
  if (!checked) return fail(std::move(checked.error()));

  const fs::path cache_dir = storage::remote_rule_set_cache_dir(env.data_dir);
  if (auto made = create_private_dirs(cache_dir); !made) return fail(std::move(made.error()));
  // The id "ads.x" at time 1000 gives "ads_x-1000.srs" or "ads_x-1000.json".
  auto written = write_new_cache_file(cache_dir, safe_rule_set_file_id(id) + "-" + std::to_string(now),
                                      checked->srs ? "srs" : "json", *body);
  if (!written) return fail(std::move(written.error()));
  const fs::path path = *written;
  auto drop_file = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };

  // The core reads the set from disk, so the file has to exist before this check and is removed
  // when it fails. Without a core the reader's own values stand.
  if (checked->needs_core_check) {
    if (auto core = env.core_binary()) {
      auto source = validate_srs_with_core(*core, path, env.core_check_timeout);
      if (!source) {
        drop_file();
        return fail(std::move(source.error()));
      }
      auto counted = check_source_rule_set_json(*source);
      if (!counted) {
        drop_file();
        return fail(std::move(counted.error()));
      }
      checked->rule_count = counted->rule_count;
      checked->contains_ip = counted->contains_ip;
    }
  }

  auto recorded = storage::mutate_store(env.store, [&](StoreData& data) -> std::expected<Recorded, AppError> {
    // The set may have been removed or changed while the download ran, so the earlier lookup
    // proves nothing here.
    RuleSet* set = storage::find_rule_set(data.rule_sets, id);
    if (!set) return std::unexpected(AppError::not_found(id));
    if (!set->remote) return std::unexpected(not_remote());
    Recorded r;
    // Must be read before local_path is overwritten below.
    r.previous_path = set->remote->local_path;
    auto& remote = *set->remote;
    remote.format = checked->srs ? "binary" : "source";
    remote.local_path = path.string();
    remote.download_status = "ready";
    remote.download_error.reset();
    remote.last_update = now;
    remote.rule_count = checked->rule_count;
    remote.contains_ip = checked->contains_ip;
    r.set = *set;
    return r;
  });
  if (!recorded) return fail(recorded.error().message());
  env.emit(k_remote_rule_set_status_event, remote_rule_set_status_json(id, "ready", std::nullopt));

  RemoteRuleSetRefresh result{std::move(recorded->set), {}};
  const auto& previous = recorded->previous_path;
  // Only a different file directly in the cache folder is offered as superseded; a path recorded
  // elsewhere is left alone. The folders are compared as normalized text, without touching the
  // disk.
  if (previous && *previous != path.string() &&
      fs::path(*previous).parent_path().lexically_normal() == cache_dir.lexically_normal()) {
    result.superseded.emplace_back(*previous);
  }
  return result;
}

}  // namespace brevanto::rules
