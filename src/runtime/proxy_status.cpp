/*
 * Turns the runtime record and the stored settings into one status value, and that value into JSON
 * text. build_proxy_status first polls the main core and the sidecars for exit, because the start
 * time, core kind, sidecar list and skipped rules all depend on the state those polls leave
 * behind. It is more than a reader: the start time and memory sample live in the runtime and carry
 * over from one build to the next. proxy_status_json needs neither runtime nor store, so it can
 * also serve a kept copy.
 */
#include "runtime/proxy_status.hpp"

#include "domain/settings.hpp"
#include "json/text_writer.hpp"
#include "log/credential_mask.hpp"

namespace brevanto::runtime {
namespace {

// Writes the key in either case, with null for an absent text. The plain if blocks in
// proxy_status_json differ: they drop key and value together.
void optional_text(json::TextWriter& w, std::string_view key, const std::optional<std::string>& text) {
  w.key(key);
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// Picks the process whose memory is reported. The result can be empty even when a mode is set,
// namely when no pid is known for it, so callers must test it.
std::optional<std::uint32_t> core_pid(const CoreProcess& core) {
  switch (core.mode) {
    case CoreProcessMode::Child:
      return core.pid;
    case CoreProcessMode::Elevated:
      // The core's own figure when the helper named it, else the helper's.
      return core.pid ? core.pid : core.elevated_pid;
    case CoreProcessMode::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> memory_figure(CoreRuntime& runtime, std::chrono::steady_clock::time_point now) {
  const auto pid = core_pid(runtime.core);
  if (!pid) return std::nullopt;
  const auto& sample = runtime.memory_sample;
  // A sample is reused only for the same pid and while strictly younger than the limit: taken at
  // 10 s, it still answers at 14.9 s but not at 15 s. Without the pid test a restarted core could
  // show its predecessor's figure.
  if (sample && sample->pid == *pid && now - sample->at < k_memory_sample_max_age) return sample->bytes;
  auto bytes = runtime.processes->resident_bytes(*pid);
  // A failed read answers no figure and stores nothing. The old sample stays, and the test above
  // still decides whether a later call may use it.
  if (!bytes) return std::nullopt;
  runtime.memory_sample = MemorySample{*bytes, *pid, now};
  return bytes;
}

std::optional<std::string> path_text(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return path->string();
}

}  // namespace

// Goes by the recorded state and polls nothing itself, so the state must be fresh:
// build_proxy_status polls the sidecars before calling it.
std::vector<std::string> running_sidecar_kinds(const std::vector<SidecarCore>& sidecars) {
  std::vector<std::string> kinds;
  for (const auto& sidecar : sidecars) {
    if (sidecar.process.state == CoreState::Running) kinds.emplace_back(core_kind_text(sidecar.kind));
  }
  return kinds;
}

ProxyStatus build_proxy_status(CoreRuntime& runtime, const StoreData& store, const Clock& clock,
                               std::chrono::steady_clock::time_point now) {
  // The polls come before any field is filled. Otherwise a core that has just exited would still
  // be reported as running, with its start time kept.
  runtime.processes->poll_core_exit(runtime.core);
  for (auto& sidecar : runtime.sidecars) runtime.processes->poll_core_exit(sidecar.process);

  const bool running = runtime.core.state == CoreState::Running;
  if (!running) {
    runtime.core_started_at.reset();
  } else if (!runtime.core_started_at) {
    // Set at the first build that finds the core running without a start time; later builds keep
    // it. A clock before 1970 gives 0, not a negative time.
    runtime.core_started_at = std::max<std::int64_t>(clock.now_secs(), 0);
  }

  const auto& settings = store.settings;
  const auto& traffic = runtime.traffic;
  ProxyStatus status;
  status.running = running;
  status.core_state = runtime.core.state;
  status.system_proxy = runtime.system_proxy_set;
  status.tun_enabled = settings.tun_enabled;
  status.capture_mode = std::string(capture_mode_name(settings.capture_mode));
  status.outbound_mode = std::string(outbound_mode_name(settings.outbound_mode));
  status.mixed_port = runtime.custom_inbound_port.value_or(settings.mixed_port);
  status.api_port = settings.api_port;
  status.current_node_id = settings.current_node_id;
  // A failed check or start quotes the core, which may quote a credential.
  if (runtime.core.last_error) status.error = mask_running_credentials(*runtime.core.last_error);
  status.core_path = path_text(runtime.core_path);
  status.config_path = path_text(runtime.config_path);
  status.upload_speed = traffic.upload_speed;
  status.download_speed = traffic.download_speed;
  // Without a sample the totals and the connection count keep their default of 0.
  if (traffic.last_sample) {
    status.upload_total = traffic.last_sample->upload_total;
    status.download_total = traffic.last_sample->download_total;
    // Clamped before narrowing: 5000000000 becomes 4294967295, where a bare cast would wrap to
    // 705032704.
    status.connections = static_cast<std::uint32_t>(std::min<std::uint64_t>(traffic.last_sample->connections,
                                                                             0xFFFFFFFFu));
  }
  status.smart_switch = settings.auto_select == AutoSelectMode::Smart;
  status.auto_select = std::string(auto_select_mode_name(settings.auto_select));
  status.core_started_at = runtime.core_started_at;
  // A parsed id means a custom configuration; otherwise the source keeps its default, "generated".
  // When no subscription has the id, the id is still reported and only the name is absent.
  if (auto id = parse_runtime_source(settings.runtime_source)) {
    status.runtime_source = "singbox";
    for (const auto& subscription : store.subscriptions) {
      if (subscription.id == *id) {
        status.runtime_profile_name = subscription.name;
        break;
      }
    }
    // Moved last, because the loop above still compares against the id.
    status.runtime_profile_id = std::move(*id);
  }
  status.custom_has_clash_api = runtime.custom_has_clash_api;
  status.custom_has_tun = runtime.custom_has_tun;
  status.custom_inbound_port = runtime.custom_inbound_port;
  status.core_memory_bytes = memory_figure(runtime, now);
  status.core_type = running ? std::string(core_kind_text(runtime.core.kind)) : settings.core_type;
  status.core_elevated = running && runtime.core.mode == CoreProcessMode::Elevated;
  // While the main core is down these fields keep their empty defaults, even if a sidecar process
  // is still running.
  if (running) {
    status.sidecar_kinds = running_sidecar_kinds(runtime.sidecars);
    status.sidecar_running = !status.sidecar_kinds.empty();
    status.skipped_rules = runtime.skipped_rules;
  }
  return status;
}

// Each key call must be followed directly by its value, so an optional field has to skip both.
// Adding or moving a field here also affects the key count and order promised in the header.
std::string proxy_status_json(const ProxyStatus& s) {
  json::TextWriter w;
  w.begin_object();
  w.key("running");
  w.boolean(s.running);
  w.key("core_state");
  w.string(core_state_name(s.core_state));
  w.key("system_proxy");
  w.boolean(s.system_proxy);
  w.key("tun_enabled");
  w.boolean(s.tun_enabled);
  w.key("capture_mode");
  w.string(s.capture_mode);
  w.key("outbound_mode");
  w.string(s.outbound_mode);
  w.key("mixed_port");
  w.unsigned_int(s.mixed_port);
  w.key("api_port");
  w.unsigned_int(s.api_port);
  optional_text(w, "current_node_id", s.current_node_id);
  optional_text(w, "error", s.error);
  optional_text(w, "core_path", s.core_path);
  optional_text(w, "config_path", s.config_path);
  w.key("upload_speed");
  w.unsigned_int(s.upload_speed);
  w.key("download_speed");
  w.unsigned_int(s.download_speed);
  w.key("upload_total");
  w.unsigned_int(s.upload_total);
  w.key("download_total");
  w.unsigned_int(s.download_total);
  w.key("connections");
  w.unsigned_int(s.connections);
  w.key("smart_switch");
  w.boolean(s.smart_switch);
  w.key("auto_select");
  w.string(s.auto_select);
  if (s.core_started_at) {
    w.key("core_started_at");
    w.signed_int(*s.core_started_at);
  }
  w.key("runtime_source");
  w.string(s.runtime_source);
  if (s.runtime_profile_id) {
    w.key("runtime_profile_id");
    w.string(*s.runtime_profile_id);
  }
  if (s.runtime_profile_name) {
    w.key("runtime_profile_name");
    w.string(*s.runtime_profile_name);
  }
  w.key("custom_has_clash_api");
  w.boolean(s.custom_has_clash_api);
  w.key("custom_has_tun");
  w.boolean(s.custom_has_tun);
  if (s.custom_inbound_port) {
    w.key("custom_inbound_port");
    w.unsigned_int(*s.custom_inbound_port);
  }
  if (s.core_memory_bytes) {
    w.key("core_memory_bytes");
    w.unsigned_int(*s.core_memory_bytes);
  }
  w.key("core_type");
  w.string(s.core_type);
  w.key("core_elevated");
  w.boolean(s.core_elevated);
  w.key("sidecar_running");
  w.boolean(s.sidecar_running);
  // Both lists are written even when empty, as [], so a reader need not test for the keys.
  w.key("sidecar_kinds");
  w.begin_array();
  for (const auto& kind : s.sidecar_kinds) w.string(kind);
  w.end_array();
  w.key("skipped_rules");
  w.begin_array();
  for (const auto& rule : s.skipped_rules) {
    w.begin_object();
    w.key("kind");
    // Any kind other than Rule comes out as "rule_set", so a new kind needs its own text here.
    w.string(rule.kind == config::SkippedRule::Kind::Rule ? "rule" : "rule_set");
    w.key("name");
    w.string(rule.name);
    w.key("reason");
    w.string(rule.reason);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

}  // namespace brevanto::runtime
