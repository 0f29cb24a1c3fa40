#include "app/mode_transitions.hpp"

#include <algorithm>
#include <chrono>

#include "app/controller_access.hpp"
#include "app/runtime_status.hpp"
#include "config/singbox/singbox_config.hpp"
#include "controller/client.hpp"
#include "domain/core_kind.hpp"
#include "domain/node_delegation.hpp"
#include "domain/node_id.hpp"
#include "log/app_log.hpp"
#include "storage/shared_store.hpp"

namespace brevanto {
namespace {

using Failure = std::unexpected<std::string>;

Failure core_failure(std::string text) { return Failure(AppError::core(std::move(text)).message()); }
Failure failure_of(const AppError& error) { return Failure(error.message()); }

constexpr std::string_view k_custom_tun = "自写配置模式下无法改写 TUN，请在配置文件里自行声明";
constexpr std::string_view k_custom_outbound = "自写配置模式下无法切换规则 / 全局 / 直连";
constexpr std::string_view k_custom_secret = "自写配置模式下无法重新生成密钥，请在配置文件里自行修改";
constexpr std::string_view k_secret_off = "密钥已关闭，请先开启密钥保护后再重新生成";
constexpr std::string_view k_custom_node = "自写配置模式下无法切换节点";
constexpr std::string_view k_smart_off = "智能切换已关闭";
// How long a node choice waits to learn what the core's selector names
// before it switches it.
constexpr std::chrono::milliseconds k_selector_read_timeout{1500};
constexpr std::string_view k_node_unsupported = " 内核不支持该节点（协议/传输/REALITY 限制），请切换内核或选择其他节点";

bool custom_configuration(const StoreData& store) {
  return parse_runtime_source(store.settings.runtime_source).has_value();
}

bool main_core_running(runtime::CoreRuntime& runtime) {
  runtime.processes->poll_core_exit(runtime.core);
  return runtime.core.state == CoreState::Running;
}

using Edit = storage::NamedLock<StoreData>::Guard;

// Saves the transition's copy of the store, which becomes current only then;
// a copy the transition left as it was saves nothing. On failure the copy is
// dropped and the version that stays current is what the undo restores.
std::expected<void, std::string> save_transition(AppState& state, Edit& edit) {
  if (edit.unchanged()) return {};
  if (auto saved = storage::save_edited_version(edit, state.store_path); !saved) return failure_of(saved.error());
  edit.commit();
  return {};
}

// Points the desktop proxy at the mixed port, or gives it back (`how`), when
// it is not already as wanted; the ownership record is there before the
// desktop points at us and goes only once it no longer does.
std::expected<void, std::string> apply_system_proxy(AppState& state, runtime::CoreRuntime& runtime,
                                                    const StoreData& store, bool wanted,
                                                    runtime::GiveBack how = runtime::GiveBack::SwitchOff) {
  if (wanted == runtime.system_proxy_set) return {};
  if (wanted) {
    auto set =
        runtime::set_owned_system_proxy(state.data_dir, store.settings.mixed_port, runtime.system_proxy_controller);
    if (!set) return failure_of(set.error());
    runtime.system_proxy_set = true;
    runtime.system_proxy_previous = *set;
    return {};
  }
  if (auto off = runtime::release_owned_system_proxy(state.data_dir, runtime.system_proxy_controller, how); !off) {
    return failure_of(off.error());
  }
  runtime.system_proxy_set = false;
  runtime.system_proxy_previous.reset();
  return {};
}

ProxyStatus settled_status(AppState& state, runtime::CoreRuntime& runtime, const StoreData& store) {
  auto status = runtime::build_proxy_status(runtime, store);
  update_status_cache(state, status);
  return status;
}

// Stops and starts the running core again so it takes up what the edited
// copy of the store says; the desktop proxy stays as it was.
std::expected<void, std::string> restart_running_core(AppState& state, runtime::CoreRuntime& runtime,
                                                      StoreData& store, const ResourceDir& resources) {
  set_cached_core_state(state, CoreState::Starting);
  auto restarted = runtime::restart_cores(runtime, core_start_context(state, runtime, resources), store);
  if (!restarted) {
    auto status = runtime::build_proxy_status(runtime, store);
    status.error = restarted.error().message();
    update_status_cache(state, status);
    return failure_of(restarted.error());
  }
  return {};
}

// What a capture or outbound switch may change, noted before it starts.
struct ModeBefore {
  CaptureMode capture_mode;
  bool tun_enabled;
  OutboundMode outbound_mode;
  bool core_running;
  bool system_proxy_set;
};

ModeBefore note_mode(runtime::CoreRuntime& runtime, const StoreData& store) {
  const auto& settings = store.settings;
  return {settings.capture_mode, settings.tun_enabled, settings.outbound_mode, main_core_running(runtime),
          runtime.system_proxy_set};
}

// A transition that fails changes nothing the user can see: its copy of the
// store is dropped (memory and the file keep the version they had), a core
// its restart replaced runs that version again, and the desktop proxy is as
// it was. An undo step that fails itself is logged and named in the answer,
// which the status cache agrees with.
Failure undo_transition(AppState& state, runtime::CoreRuntime& runtime, Edit& edit, bool core_ran, bool proxy_was_set,
                        bool core_restarted, const ResourceDir& resources, std::string failure) {
  edit.discard();
  StoreData current = *state.store.current();
  if (core_ran && core_restarted) {
    set_cached_core_state(state, CoreState::Starting);
    if (auto back = runtime::restart_cores(runtime, core_start_context(state, runtime, resources), current); !back) {
      append_app_log(LogLevel::Error, "core", "core not brought back after a failed switch: " + back.error().message());
      failure += "; the core was stopped: " + back.error().message();
    }
  }
  // A desktop this transition pointed at us gets the user's setting back
  // whole, not merely switched off with our hosts left in it.
  if (auto proxy = apply_system_proxy(state, runtime, current, proxy_was_set, runtime::GiveBack::AsFound); !proxy) {
    append_app_log(LogLevel::Error, "system_proxy", "desktop proxy not given back after a failed switch: " + proxy.error());
    failure += "; the desktop proxy was not given back: " + proxy.error();
  }
  auto status = runtime::build_proxy_status(runtime, current);
  status.error = failure;
  update_status_cache(state, status);
  return Failure(std::move(failure));
}

Failure undo_mode_switch(AppState& state, runtime::CoreRuntime& runtime, Edit& edit, const ModeBefore& before,
                         bool core_restarted, const ResourceDir& resources, std::string failure) {
  return undo_transition(state, runtime, edit, before.core_running, before.system_proxy_set, core_restarted, resources,
                         std::move(failure));
}

// The running main core's controller, when it has one (Xray's is not a
// selector API): the client its start installed, which speaks with the
// secret the core runs with, not the one the settings name since. Takes the
// runtime and then the controller slot briefly.
std::optional<controller::ClashApiClient> running_controller(AppState& state, CoreKind& kind) {
  auto runtime = state.runtime.lock();
  if (!main_core_running(*runtime)) return std::nullopt;
  kind = runtime->core.kind;
  return running_clash_api_client(state);
}

std::expected<ProxyStatus, std::string> switch_capture_locked(AppState& state, runtime::CoreRuntime& runtime,
                                                              Edit& edit, CaptureMode mode,
                                                              const ResourceDir& resources) {
  StoreData& store = *edit;
  auto& settings = store.settings;
  const bool running = main_core_running(runtime);
  if (mode == CaptureMode::Tun && custom_configuration(store)) return core_failure(std::string(k_custom_tun));
  const bool wanted_proxy = mode == CaptureMode::System;
  const bool tun_change = settings.tun_enabled != (mode == CaptureMode::Tun);

  if (mode != CaptureMode::System && !runtime.system_proxy_set) {
    auto cleared = runtime::clear_stale_owned_proxy(state.data_dir, settings.mixed_port, runtime.system_proxy_controller);
    if (!cleared) return failure_of(cleared.error());
    if (*cleared) append_app_log(LogLevel::Warn, "system_proxy", "cleared stale owned proxy while switching off");
  }
  if (!tun_change && wanted_proxy == runtime.system_proxy_set && mode == settings.capture_mode) {
    return settled_status(state, runtime, store);
  }
  // A desktop without a proxy setting we can work on refuses before anything
  // changes, rather than after a restart that would then be undone.
  if (wanted_proxy && !runtime.system_proxy_set) {
    if (auto usable = runtime.system_proxy_controller.usable(); !usable) {
      settled_status(state, runtime, store);
      return failure_of(usable.error());
    }
  }

  const auto before = note_mode(runtime, store);
  bool core_restarted = false;
  const auto undo = [&](std::string failure) {
    return undo_mode_switch(state, runtime, edit, before, core_restarted, resources, std::move(failure));
  };
  settings.capture_mode = mode;
  if (tun_change) {
    settings.tun_enabled = mode == CaptureMode::Tun;
    // The running core keeps the desktop proxy it has across this restart;
    // the switch below settles it afterwards.
    if (running) {
      core_restarted = true;
      if (auto restarted = restart_running_core(state, runtime, store, resources); !restarted) {
        return undo(restarted.error());
      }
    }
  }
  if (auto applied = apply_system_proxy(state, runtime, store, wanted_proxy); !applied) return undo(applied.error());
  if (auto saved = save_transition(state, edit); !saved) return undo(saved.error());
  return settled_status(state, runtime, *edit);
}

// What a node choice needs, read from the store before anything changes.
struct NodeChoice {
  CoreKind kind = CoreKind::Singbox;
  std::string tag;
  bool closing = false;
  bool kernel_choice = false;
};

std::expected<NodeChoice, std::string> check_node_choice(const StoreData& store, const std::string& node_id,
                                                         bool manual, bool allow_closing) {
  const auto& settings = store.settings;
  NodeChoice choice{.kind = parse_core_kind(settings.core_type)};
  if (custom_configuration(store)) return core_failure(std::string(k_custom_node));
  if (!manual && settings.auto_select != AutoSelectMode::Smart) return core_failure(std::string(k_smart_off));
  const auto found = std::ranges::find_if(store.nodes, [&](const StoredNode& n) { return n.node.id == node_id; });
  if (found == store.nodes.end()) return failure_of(AppError::not_found(node_id));
  if (unsupported_reason(choice.kind, found->node) && !node_delegated_to_sidecar(settings, found->node)) {
    return core_failure(std::string(core_kind_display_name(choice.kind)) + std::string(k_node_unsupported));
  }
  choice.tag = node_outbound_tag(node_id);
  choice.closing = allow_closing && settings.close_connections_on_switch;
  choice.kernel_choice = manual && settings.auto_select == AutoSelectMode::Kernel;
  return choice;
}

}  // namespace

std::expected<ProxyStatus, std::string> switch_capture_mode(AppState& state, std::string_view mode_text,
                                                            const ResourceDir& resources) {
  const auto mode = parse_capture_mode(mode_text);
  if (!mode) return core_failure("capture mode must be off | system | tun");
  auto claim = TransitionClaim::take(state);
  if (!claim) return Failure(core_transition_busy_text());
  auto runtime = state.runtime.lock();
  // Only a change of TUN restarts a running core.
  if (state.store.current()->settings.tun_enabled != (*mode == CaptureMode::Tun) && main_core_running(*runtime))
    if (auto kept = save_run_secret(state); !kept) return Failure(kept.error());
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  return switch_capture_locked(state, *runtime, store, *mode, resources);
}

std::expected<ProxyStatus, std::string> set_outbound_mode_impl(AppState& state, OutboundMode mode,
                                                               const ResourceDir& resources) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return Failure(core_transition_busy_text());
  auto runtime = state.runtime.lock();
  if (mode != state.store.current()->settings.outbound_mode && main_core_running(*runtime))
    if (auto kept = save_run_secret(state); !kept) return Failure(kept.error());
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  if (custom_configuration(*store)) return core_failure(std::string(k_custom_outbound));
  if (mode == store->settings.outbound_mode) return settled_status(state, *runtime, *store);
  const auto before = note_mode(*runtime, *store);
  store->settings.outbound_mode = mode;
  // The mode reaches a running core only through its rebuilt configuration.
  if (before.core_running) {
    if (auto restarted = restart_running_core(state, *runtime, *store, resources); !restarted) {
      return undo_mode_switch(state, *runtime, store, before, true, resources, restarted.error());
    }
  }
  if (auto saved = save_transition(state, store); !saved) {
    return undo_mode_switch(state, *runtime, store, before, before.core_running, resources, saved.error());
  }
  return settled_status(state, *runtime, *store);
}

std::expected<AppSettings, std::string> regenerate_api_secret_impl(AppState& state, const ResourceDir& resources) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return Failure(core_transition_busy_text());
  auto runtime = state.runtime.lock();
  // A failed switch runs the core again with the secret the store keeps.
  if (main_core_running(*runtime))
    if (auto kept = save_run_secret(state); !kept) return Failure(kept.error());
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  if (custom_configuration(*store)) return core_failure(std::string(k_custom_secret));
  if (!store->settings.api_secret_enabled) return core_failure(std::string(k_secret_off));
  const bool running = main_core_running(*runtime);
  // A new secret that the core could not take up, or that could not be
  // saved, is undone: the old one stays in memory and in the file, and the
  // core runs with it again, so the controller keeps answering the secret
  // the page and the status know.
  const auto undo = [&](std::string failure) {
    return undo_transition(state, *runtime, store, running, runtime->system_proxy_set, running, resources,
                           std::move(failure));
  };
  store->settings.clash_api_secret = config::derive_clash_api_secret();
  if (running) {
    if (auto restarted = restart_running_core(state, *runtime, *store, resources); !restarted) {
      return undo(restarted.error());
    }
  }
  if (auto saved = save_transition(state, store); !saved) return undo(saved.error());
  settled_status(state, *runtime, *store);
  return store->settings;
}

std::expected<NodeSelection, std::string> apply_node_selection(AppState& state, const std::string& node_id,
                                                               bool manual, bool allow_closing) {
  const bool was_running = is_core_running(state);
  auto claim = TransitionClaim::take(state);
  if (!claim) return Failure(core_transition_busy_text());

  std::expected<NodeChoice, std::string> choice;
  {
    auto store = state.store.read();
    choice = check_node_choice(*store, node_id, manual, allow_closing);
  }
  if (!choice) return Failure(choice.error());

  // No lock is held across the controller calls. The running core is
  // switched first, so that its refusal changes nothing; a choice that then
  // cannot be saved is switched back, so the core never runs a node the
  // store does not name.
  NodeSelection selection;
  CoreKind running_kind = choice->kind;
  auto client = running_controller(state, running_kind);
  std::optional<std::string> previous_tag;
  if (client && running_kind != CoreKind::Xray && !choice->kernel_choice) {
    if (auto now = controller::clash_api_proxy_now(*client, "proxy", k_selector_read_timeout); now && *now) {
      previous_tag = **now;
    }
    if (auto selected = controller::clash_api_select(*client, "proxy", choice->tag); !selected) {
      return failure_of(selected.error());
    }
    selection.switched_live = true;
  }

  AutoSelectMode old_auto_select;
  std::expected<void, AppError> saved;
  {
    auto order = state.store_persistence.lock();
    // The choice becomes current only once it is saved.
    auto store = state.store.lock();
    auto& settings = store->settings;
    old_auto_select = settings.auto_select;
    if (!previous_tag && settings.current_node_id) previous_tag = node_outbound_tag(*settings.current_node_id);
    settings.current_node_id = node_id;
    if (manual) {
      settings.auto_select = AutoSelectMode::Off;
      settings.smart_switch = false;
    }
    selection.settings = settings;
    if (!store.unchanged()) saved = storage::save_edited_version(store, state.store_path);
    if (saved) store.commit();
  }
  if (!saved) {
    auto failure = saved.error().message();
    if (selection.switched_live && previous_tag && *previous_tag != choice->tag) {
      if (auto back = controller::clash_api_select(*client, "proxy", *previous_tag); !back) {
        append_app_log(LogLevel::Error, "core", "selector not switched back after a failed save: " +
                                                    back.error().message());
        failure += "; the core still uses the chosen node: " + back.error().message();
      }
    }
    return Failure(std::move(failure));
  }
  if (selection.switched_live && choice->closing) (void)controller::clash_api_close_connections(*client);
  selection.restart_needed =
      old_auto_select == AutoSelectMode::Kernel || (was_running && choice->kind == CoreKind::Xray);
  return selection;
}

std::expected<bool, std::string> live_switch_node(AppState& state, std::string_view group, std::string_view tag,
                                                  bool close_connections) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return Failure(core_transition_busy_text());
  CoreKind kind = CoreKind::Singbox;
  auto client = running_controller(state, kind);
  if (!client) return false;
  if (auto selected = controller::clash_api_select(*client, group, tag); !selected) return failure_of(selected.error());
  if (close_connections) (void)controller::clash_api_close_connections(*client);
  return true;
}

}  // namespace brevanto
