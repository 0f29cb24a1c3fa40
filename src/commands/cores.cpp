/*
 * Answers the page's calls about the proxy cores: what is installed, which releases exist,
 * downloads, geodata files, and switching or resetting a core. Each command reads its arguments
 * first and returns the error text if one is malformed, then does the slow part inside
 * run_blocking and answers with JSON text. Commands that reach the network take their proxy from
 * download_proxy, which depends on whether a core is running. The two commands that change which
 * core is used finish their change before they queue a rule apply, so a failed change never
 * restarts the core.
 */
#include "commands/cores.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/core_kind.hpp"
#include "domain/settings_json.hpp"
#include "downloads/core_download.hpp"
#include "downloads/core_release.hpp"
#include "downloads/geodata.hpp"
#include "downloads/update_check.hpp"
#include "http/upstream_proxy.hpp"
#include "json/text_writer.hpp"
#include "platform/process.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::commands {
namespace {

// `kind` read as a core kind; missing or null gives `fallback`.
std::expected<CoreKind, std::string> kind_arg(const json::Value& args, std::string_view command,
                                              std::string_view fallback = "singbox") {
  // Two layers are unpacked here: the outer expected fails when the argument cannot be read as a
  // string, the inner optional is empty when it was not given. Parsing the kind text itself
  // reports no error.
  auto text = optional_arg<std::string>(args, command, "kind");
  if (!text) return std::unexpected(text.error());
  return parse_core_kind(text->value_or(std::string(fallback)));
}

// An absent flag counts as false, so a caller has to ask for the special behaviour explicitly.
bool flag_arg_true(const std::optional<bool>& flag) { return flag.value_or(false); }

// The version a core in `bin` gives when asked, for a copy that no download
// recorded (one the user put there by hand). Each file is asked once: the
// answer, or the lack of one, is kept for as long as the file stays the same
// (path, size and modification time), so the pages that read the cores'
// information often do not start a core each time.
std::optional<std::string> asked_core_version(CoreKind kind, const std::filesystem::path& exe) {
  // What was learned about one file, with the identity it had then. An empty version is also an
  // answer: the file was asked and gave none.
  struct Asked {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified;
    std::optional<std::string> version;
  };
  // Held through the probe as well, so two calls at once do not both start the core; the second
  // waits and then finds the kept answer.
  static std::mutex mutex;
  // One entry for each kind, so asking about another path of the same kind replaces the earlier
  // answer.
  static std::map<CoreKind, Asked> asked;
  std::error_code ec;
  const auto size = std::filesystem::file_size(exe, ec);
  // A file that cannot be examined is not remembered, so the next call tries again.
  if (ec) return std::nullopt;
  const auto modified = std::filesystem::last_write_time(exe, ec);
  if (ec) return std::nullopt;
  std::lock_guard lock(mutex);
  // All three must match. A core replaced at the same path with another size or modification time
  // misses here and is asked again.
  if (auto kept = asked.find(kind);
      kept != asked.end() && kept->second.path == exe && kept->second.size == size && kept->second.modified == modified) {
    return kept->second.version;
  }
  auto launcher = platform::make_process_launcher();
  auto answer = runtime::probe_core_version(kind, exe, *launcher, std::chrono::seconds(3));
  std::optional<std::string> version;
  if (answer) version = std::move(*answer);
  // Stored even when the probe failed, so a file that cannot tell its version does not cost a wait
  // of up to three seconds on every page load.
  asked[kind] = Asked{.path = exe, .size = size, .modified = modified, .version = version};
  return version;
}

// Builds the answer from local files alone. The resolved binary decides the path and source, while
// the version comes from the install record first and from the core itself only as a last resort.
std::string core_info_json(AppState& state, CoreKind kind) {
  const auto& data_dir = state.data_dir;
  const auto& resource_dir = state.resource_dir;
  const auto resolved = runtime::resolve_core_binary(data_dir, resource_dir, kind);
  auto version = runtime::installed_core_version(data_dir, resource_dir, kind);
  // Only an installed copy is asked. A bundled core without a recorded version is reported with a
  // null version and is not started.
  if (!version && resolved && resolved->source == runtime::CoreSource::Installed) {
    version = asked_core_version(kind, resolved->path);
  }
  const auto bundled = runtime::shipped_core_version(resource_dir, kind);
  json::TextWriter w;
  w.begin_object();
  w.key("kind");
  w.string(core_kind_text(kind));
  w.key("name");
  w.string(core_kind_display_name(kind));
  w.key("installed");
  w.boolean(resolved.has_value());
  w.key("version");
  if (version)
    w.string(*version);
  else
    w.null();
  w.key("path");
  if (resolved)
    w.string(resolved->path.string());
  else
    w.null();
  w.key("platform");
  w.string(downloads::release_platform(downloads::host_release_platforms(), kind));
  // No release lookup happens here, so these two fields are constant: null and false. A real
  // comparison comes from check_core_update.
  w.key("latest_version");
  w.null();
  w.key("update_available");
  w.boolean(false);
  w.key("source");
  // Nothing resolved gives "missing", an installed copy gives "downloaded", and any other source
  // gives "bundled".
  w.string(!resolved ? "missing" : resolved->source == runtime::CoreSource::Installed ? "downloaded" : "bundled");
  w.key("bundled_version");
  if (bundled)
    w.string(*bundled);
  else
    w.null();
  w.key("factory_version");
  w.string(downloads::pinned_release_tag(kind));
  // False while the installed copy is a download no published digest checked.
  w.key("verified");
  w.boolean(!runtime::installed_core_unverified(data_dir, resource_dir, kind));
  w.end_object();
  return w.take();
}

}  // namespace

std::optional<std::string> download_proxy(AppState& state) {
  std::optional<std::uint16_t> own;
  // The port is read only while the core runs; otherwise `own` stays empty and the choice falls to
  // the other proxy sources.
  if (is_core_running(state)) own = read_mixed_port(state);
  return http::choose_download_proxy(own);
}

CommandResult get_core_info(AppState& state, const json::Value& args) {
  auto kind = kind_arg(args, "get_core_info");
  if (!kind) return std::unexpected(kind.error());
  // May start the core to ask for its version: off the async workers.
  return run_blocking("get core info task: ", [&state, kind = *kind]() -> CommandResult {
    return core_info_json(state, kind);
  });
}

CommandResult fetch_core_latest(AppState& state, const json::Value& args) {
  auto kind = kind_arg(args, "fetch_core_latest");
  if (!kind) return std::unexpected(kind.error());
  auto proxy = download_proxy(state);
  return run_blocking("fetch core latest task: ", [kind = *kind, proxy]() -> CommandResult {
    return downloads::core_release_json(downloads::resolve_core_release(downloads::download_endpoints(), kind, proxy));
  });
}

// Takes the application handle rather than the state because progress is sent as events. The state
// is therefore looked up here and may be absent, which is answered as an error.
CommandResult download_core(AppHandle& app, const json::Value& args) {
  AppState* state = app.state();
  if (!state) return std::unexpected(std::string("app state unavailable"));
  auto kind = kind_arg(args, "download_core");
  if (!kind) return std::unexpected(kind.error());
  auto tag = optional_arg<std::string>(args, "download_core", "tag");
  if (!tag) return std::unexpected(tag.error());
  // The request holds all the task needs, including the proxy as it was when the command was
  // called. A tag that was not given is passed on as empty.
  downloads::CoreDownloadRequest request{
      .kind = *kind,
      .tag = *tag,
      .proxy = download_proxy(*state),
      .data_dir = state->data_dir,
      .resource_dir = state->resource_dir,
  };
  downloads::CoreDownloadDeps deps{
      .endpoints = downloads::download_endpoints(),
      .progress =
          [&app](const downloads::CoreDownloadProgress& progress) {
            app.emit(downloads::k_core_download_progress_event, downloads::core_download_progress_json(progress));
          },
      .probe = {},
  };
  return run_blocking("install core task: ", [request = std::move(request), deps = std::move(deps)]() -> CommandResult {
    auto result = downloads::download_core_task(request, deps);
    if (!result) return std::unexpected(result.error().message());
    return downloads::core_download_result_json(*result);
  });
}

CommandResult check_app_update(AppState& state, const json::Value& args) {
  auto force = optional_arg<bool>(args, "check_app_update", "force");
  if (!force) return std::unexpected(force.error());
  return run_blocking("check app update task: ", [&state, force = flag_arg_true(*force)]() -> CommandResult {
    // The proxy is passed as a function, not a value, so it is worked out when the check calls it,
    // from the core's state at that moment.
    auto info = downloads::check_app_update(downloads::download_endpoints(), state.data_dir, k_app_identity.version,
                                           force, [&state] { return download_proxy(state); });
    if (!info) return std::unexpected(info.error().message());
    return downloads::app_update_info_json(*info);
  });
}

CommandResult check_core_update(AppState& state, const json::Value& args) {
  auto kind = kind_arg(args, "check_core_update");
  if (!kind) return std::unexpected(kind.error());
  auto local = optional_arg<std::string>(args, "check_core_update", "localVersion");
  if (!local) return std::unexpected(local.error());
  auto prerelease = optional_arg<bool>(args, "check_core_update", "includePrerelease");
  if (!prerelease) return std::unexpected(prerelease.error());
  auto proxy = download_proxy(state);
  return run_blocking("check core update task: ",
                      [kind = *kind, local = *local, pre = flag_arg_true(*prerelease), proxy]() -> CommandResult {
                        auto info =
                            downloads::check_core_update(downloads::download_endpoints(), kind, local, pre, proxy);
                        if (!info) return std::unexpected(info.error().message());
                        return downloads::core_update_info_json(*info);
                      });
}

// Always answers with the status of the geodata on disk. Files are downloaded first only when
// `force` is true; without it the command makes no request.
CommandResult refresh_geodata(AppState& state, const json::Value& args) {
  auto kind = kind_arg(args, "refresh_geodata", "xray");
  if (!kind) return std::unexpected(kind.error());
  auto force = optional_arg<bool>(args, "refresh_geodata", "force");
  if (!force) return std::unexpected(force.error());
  // Only mihomo has its own set. Every other kind, sing-box included, is served by the Xray set.
  const auto set = *kind == CoreKind::Mihomo ? downloads::GeodataSet::Mihomo : downloads::GeodataSet::Xray;
  if (flag_arg_true(*force)) {
    auto proxy = download_proxy(state);
    auto done = run_blocking("geodata task: ", [&state, set, proxy]() -> CommandResult {
      auto fetched = downloads::download_geodata(downloads::download_endpoints(), set, state.data_dir, proxy, true);
      if (!fetched) return std::unexpected(fetched.error().message());
      return std::string("null");
    });
    // A failed download ends the command with its error. On success the placeholder "null" is
    // dropped and the fresh status below is the answer.
    if (!done) return done;
  }
  return downloads::geodata_status_json(downloads::geodata_status(state.data_dir, set));
}

// Unlike the other commands here, the kind is required: a missing one is an error, not a silent
// switch to a default.
CommandResult set_core_type(AppState& state, const json::Value& args) {
  auto text = required_arg<std::string>(args, "set_core_type", "kind");
  if (!text) return std::unexpected(text.error());
  const CoreKind kind = parse_core_kind(*text);
  return run_blocking("core type switch task: ", [&state, kind]() -> CommandResult {
    // Read before the edit, so the decision to restart rests on whether a core was running when
    // the switch began.
    const bool running = is_core_running(state);
    AppSettings settings;
    auto edited = mutate_store(state, [&](StoreData& data) -> std::expected<void, AppError> {
      data.settings.core_type = std::string(core_kind_text(kind));
      // Several cores at once is kept only with sing-box as the main core. Switching to Xray
      // clears the flag, and switching back to sing-box does not set it again.
      if (kind != CoreKind::Singbox) data.settings.multi_core_enabled = false;
      // Copied inside the edit, so the page receives the settings exactly as this change left
      // them, not as a later edit might.
      settings = data.settings;
      return {};
    });
    if (!edited) return std::unexpected(edited.error().message());
    if (running) state.rule_apply_queue.queue_rule_apply();
    return serialize_settings_json(settings);
  });
}

CommandResult reset_core_to_bundled(AppState& state, const json::Value& args) {
  auto kind = kind_arg(args, "reset_core_to_bundled");
  if (!kind) return std::unexpected(kind.error());
  return run_blocking("core reset task: ", [&state, kind = *kind]() -> CommandResult {
    // Removal comes first: if it fails, the error is returned and the running core is left alone.
    if (auto removed = runtime::remove_downloaded_core(state.data_dir, state.resource_dir, kind); !removed) {
      return std::unexpected(removed.error().message());
    }
    // Copies the text out, so the store is no longer being read when the checks below run.
    const std::string configured = state.store.read()->settings.core_type;
    // Resetting a kind that is not the configured main core changes files only. For example,
    // resetting Xray while sing-box is configured queues nothing.
    if (configured == core_kind_text(kind) && is_core_running(state)) state.rule_apply_queue.queue_rule_apply();
    return std::string("null");
  });
}

}  // namespace brevanto::commands
