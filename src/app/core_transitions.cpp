#include "app/core_transitions.hpp"

#include <chrono>
#include <thread>

#include "base/ascii.hpp"

#include "app/mode_transitions.hpp"
#include "app/controller_link.hpp"
#include "app/core_watchdog.hpp"
#include "app/runtime_status.hpp"
#include "controller/client.hpp"
#include "log/app_log.hpp"
#include "rules/rule_apply_queue.hpp"
#include "runtime/core_process.hpp"
#include "runtime/core_start.hpp"
#include "storage/shared_store.hpp"

namespace brevanto {
namespace {

std::unexpected<std::string> busy() { return std::unexpected(core_transition_busy_text()); }

// The runtime record starts with a manager that runs nothing; the first
// transition gives it the real one, whose launcher then lives as long as the
// record.
void ensure_process_manager(runtime::CoreRuntime& runtime, AppState& state) {
  if (dynamic_cast<runtime::CoreProcessManager*>(runtime.processes.get())) return;
  std::vector<std::filesystem::path> bins{state.data_dir / "bin"};
  if (state.resource_dir) bins.push_back(*state.resource_dir / "bin");
  auto manager = runtime::make_core_process_manager(std::move(bins), state.data_dir);
  manager->set_exit_listener([&state](const runtime::CoreExit& exit) { report_core_exit(state, exit); });
  runtime.processes = std::move(manager);
}

}  // namespace

std::expected<void, std::string> save_run_secret(AppState& state) {
  if (!runtime::run_needs_new_secret(*state.store.current())) return {};
  auto saved = storage::mutate_store_if_changed(shared_store(state), [](StoreData& data) -> std::expected<bool, AppError> {
    if (!runtime::run_needs_new_secret(data)) return false;
    (void)runtime::controller_secret_for_run(data);
    return true;
  });
  if (!saved) return std::unexpected(saved.error().message());
  return {};
}

namespace {

runtime::CoreStartContext start_context(AppState& state, const ResourceDir& resources) {
  runtime::CoreStartContext context;
  context.data_dir = state.data_dir;
  context.resource_dir = resources;
  context.hosts_file = state.hosts_file;
  context.builders = runtime::available_core_builders();
  // Ready means the controller really answers with the run's secret, not
  // only that something accepts connections on its port.
  context.controller_answers = [](const std::string& host, std::uint16_t port, const std::string& secret) {
    return controller::clash_api_version(controller::clash_api_client_new(host, port, secret));
  };
  // The configuration is made from the store as it is now, so it already
  // holds every edit whose re-application is queued: the worker need not
  // restart the core this start brings up.
  context.store_taken_up = [&state] { state.rule_apply_queue.note_store_taken_up(); };
  return context;
}

// After a start that left the desktop proxy alone: a proxy of ours that an
// earlier run left behind is given back. (One this run set has its record
// since before the desktop changed.)
void settle_system_proxy(AppState& state, runtime::CoreRuntime& runtime, std::uint16_t mixed_port) {
  if (runtime.system_proxy_set) return;
  if (auto cleared = runtime::clear_stale_owned_proxy(state.data_dir, mixed_port, runtime.system_proxy_controller);
      !cleared) {
    append_app_log(LogLevel::Warn, "system_proxy", "stale proxy cleanup failed: " + cleared.error().message());
  }
}

// Gives the desktop proxy back when we set it (`how`); the record goes with it.
std::expected<void, AppError> release_system_proxy(AppState& state, runtime::CoreRuntime& runtime,
                                                   runtime::GiveBack how = runtime::GiveBack::SwitchOff) {
  if (!runtime.system_proxy_set) return {};
  if (auto off = runtime::release_owned_system_proxy(state.data_dir, runtime.system_proxy_controller, how); !off)
    return off;
  runtime.system_proxy_set = false;
  runtime.system_proxy_previous.reset();
  return {};
}

bool main_core_running(runtime::CoreRuntime& runtime) {
  runtime.processes->poll_core_exit(runtime.core);
  return runtime.core.state == CoreState::Running;
}

// What a start whose save failed does with the core to put it back.
enum class CoreUndo {
  Keep,      // the core ran already and the start left it alone
  Stop,      // the start brought it up
  RunAgain,  // a restart brought it up again, from the unsaved copy
};

// A start whose store change could not be saved is taken back: the desktop
// proxy it pointed at us is given back, and the core runs as it did before
// (stopped, as it was, or, after a restart, with the version that stays
// current). The answer is the failure, with what could not be put back, so
// that memory, the file, the status and the answer agree.
std::string undo_unsaved_start(AppState& state, runtime::CoreRuntime& runtime, CoreUndo core, bool proxy_was_set,
                               const ResourceDir& resources, std::string failure) {
  StoreData current = *state.store.current();
  if (runtime.system_proxy_set && !proxy_was_set) {
    if (auto off = release_system_proxy(state, runtime, runtime::GiveBack::AsFound); !off) {
      failure += "; the desktop proxy still points at the core: " + off.error().message();
    }
  }
  if (core == CoreUndo::RunAgain) {
    set_cached_core_state(state, CoreState::Starting);
    if (auto back = runtime::restart_cores(runtime, start_context(state, resources), current); !back) {
      failure += "; the core was stopped: " + back.error().message();
    }
  } else if (core == CoreUndo::Stop && main_core_running(runtime)) {
    set_cached_core_state(state, CoreState::Stopping);
    drop_core_controller(state);
    if (auto stopped = runtime::stop_cores(runtime); !stopped) {
      failure += "; the core could not be stopped: " + stopped.error().message();
    }
  }
  if (main_core_running(runtime)) {
    install_core_controller(state, runtime, current);
  } else {
    drop_core_controller(state);
  }
  auto status = runtime::build_proxy_status(runtime, current);
  status.error = failure;
  update_status_cache(state, status);
  append_app_log(LogLevel::Error, "core", "start not kept: " + failure);
  return failure;
}

// The start with the locks held and the flag claimed. The store is saved
// only when the start changed it: a start at every launch over a large store
// neither writes it out nor moves its revision. What the start changed in the
// store becomes current only once saved; a save that fails takes the start
// back (undo_unsaved_start). `core_ran_before` tells whether a core ran when
// the transition began (a restart has stopped it since).
std::expected<ProxyStatus, std::string> start_locked(AppState& state, runtime::CoreRuntime& runtime,
                                                     storage::NamedLock<StoreData>::Guard& edit,
                                                     const ResourceDir& resources, bool core_ran_before) {
  // Whatever this start ends in, it settles what the watchdog still owed.
  runtime.start_owed = false;
  settle_restart_limit(state);
  StoreData& store = *edit;
  const bool proxy_was_set = runtime.system_proxy_set;
  const auto core_undo = main_core_running(runtime) ? CoreUndo::Keep
                         : core_ran_before          ? CoreUndo::RunAgain
                                                    : CoreUndo::Stop;
  const bool wanted = store.settings.capture_mode == CaptureMode::System;
  // A stored system mode on a desktop whose proxy setting we can't work on
  // (a store from another desktop) is refused before the core starts, so a
  // failed start leaves nothing running.
  if (wanted && !runtime.system_proxy_set) {
    if (auto usable = runtime.system_proxy_controller.usable(); !usable)
      return std::unexpected(usable.error().message());
  }
  set_cached_core_state(state, CoreState::Starting);
  ensure_process_manager(runtime, state);
  auto started = runtime::start_cores(runtime, start_context(state, resources), store, wanted);
  std::optional<std::string> failure;
  if (!started) failure = started.error().message();
  if (started && wanted && !runtime.system_proxy_set) {
    auto set =
        runtime::set_owned_system_proxy(state.data_dir, store.settings.mixed_port, runtime.system_proxy_controller);
    if (set) {
      runtime.system_proxy_set = true;
      runtime.system_proxy_previous = *set;
    } else {
      failure = set.error().message();
    }
  }
  settle_system_proxy(state, runtime, store.settings.mixed_port);
  install_core_controller(state, runtime, store);
  if (!edit.unchanged()) {
    if (auto saved = storage::save_edited_version(edit, state.store_path); !saved) {
      // A start that failed anyway answers its own failure; either way
      // nothing of it is kept.
      return std::unexpected(undo_unsaved_start(state, runtime, core_undo, proxy_was_set, resources,
                                                failure.value_or(saved.error().message())));
    }
    edit.commit();
  }
  auto status = runtime::build_proxy_status(runtime, store);
  if (failure) status.error = *failure;
  update_status_cache(state, status);
  if (failure) {
    // The page shows the error once; the log keeps it for later.
    append_app_log(LogLevel::Error, "core", "start failed: " + *failure);
    return std::unexpected(*failure);
  }
  return status;
}

std::expected<ProxyStatus, std::string> stop_locked(AppState& state, runtime::CoreRuntime& runtime, StoreData& store) {
  runtime.start_owed = false;
  settle_restart_limit(state);
  set_cached_core_state(state, CoreState::Stopping);
  std::optional<std::string> failure;
  if (auto released = release_system_proxy(state, runtime); !released) failure = released.error().message();
  drop_core_controller(state);
  if (auto stopped = runtime::stop_cores(runtime); !stopped && !failure) failure = stopped.error().message();
  auto status = runtime::build_proxy_status(runtime, store);
  update_status_cache(state, status);
  if (failure) return std::unexpected(*failure);
  return status;
}

class RuntimeProxyControl final : public ProxyControl {
 public:
  bool core_running(AppState& state) override { return is_core_running(state); }
  std::expected<void, std::string> start(AppState& state, const ResourceDir& resources,
                                         bool enable_system_proxy) override {
    if (auto started = start_core_transition(state, resources, enable_system_proxy); !started) {
      return std::unexpected(started.error());
    }
    return {};
  }
  std::expected<void, std::string> stop(AppState& state) override {
    if (auto stopped = stop_core_transition(state); !stopped) return std::unexpected(stopped.error());
    return {};
  }
  std::expected<void, std::string> restart(AppState& state, const ResourceDir& resources) override {
    if (auto restarted = restart_core_transition(state, resources); !restarted) {
      return std::unexpected(restarted.error());
    }
    return {};
  }
  std::expected<void, std::string> restart_unseen(AppState& state, const ResourceDir& resources) override {
    if (auto restarted = reapply_core_transition(state, resources); !restarted) {
      return std::unexpected(restarted.error());
    }
    return {};
  }
  std::expected<void, std::string> set_capture_mode(AppState& state, CaptureMode mode,
                                                    const ResourceDir& resources) override {
    if (auto switched = switch_capture_mode(state, capture_mode_name(mode), resources); !switched) {
      return std::unexpected(switched.error());
    }
    return {};
  }
};

}  // namespace

std::expected<ProxyStatus, std::string> start_core_transition(AppState& state, const ResourceDir& resources,
                                                              bool enable_system_proxy) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return busy();
  auto runtime = state.runtime.lock();
  if (auto kept = save_run_secret(state); !kept) return std::unexpected(kept.error());
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  if (enable_system_proxy && store->settings.capture_mode == CaptureMode::Off) {
    // A desktop without a proxy setting we can work on refuses the system
    // mode before anything changes: no core, nothing stored.
    if (auto usable = runtime->system_proxy_controller.usable(); !usable)
      return std::unexpected(usable.error().message());
    store->settings.capture_mode = CaptureMode::System;
    store->settings.tun_enabled = false;
  }
  return start_locked(state, *runtime, store, resources, main_core_running(*runtime));
}

std::expected<ProxyStatus, std::string> stop_core_transition(AppState& state) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return busy();
  auto runtime = state.runtime.lock();
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  return stop_locked(state, *runtime, *store);
}

namespace {

// The old core's sockets can linger a moment after it is gone.
bool is_port_bind_race(std::string_view message) {
  const auto lowered = ascii_lower(message);
  return lowered.find("only one usage of each socket address") != std::string::npos ||
         lowered.find("address already in use") != std::string::npos ||
         lowered.find("failed to listen") != std::string::npos;
}

// Who reads a restart's answer.
enum class Answered {
  ToUser,   // a command or the tray: the user reads a failure
  ToNoOne,  // the watchdog or the rule-apply worker: the watchdog tries again
};

// The restart with the flag claimed and `runtime` held: the secret saved
// first, then the stop and the start, tried once more after the pause when
// the start met a port still bound.
std::expected<ProxyStatus, std::string> stop_then_start_locked(AppState& state, runtime::CoreRuntime& runtime,
                                                               const ResourceDir& resources,
                                                               const std::function<void()>& pause_before_retry) {
  if (auto kept = save_run_secret(state); !kept) return std::unexpected(kept.error());
  auto order = state.store_persistence.lock();
  auto store = state.store.lock();
  const bool ran_before = main_core_running(runtime);
  // The desktop proxy stays pointed at the mixed port across the restart.
  const auto stop_then_start = [&]() -> std::expected<ProxyStatus, std::string> {
    set_cached_core_state(state, CoreState::Stopping);
    drop_core_controller(state);
    if (auto stopped = runtime::stop_cores(runtime); !stopped) {
      auto status = runtime::build_proxy_status(runtime, *store);
      update_status_cache(state, status);
      return std::unexpected(stopped.error().message());
    }
    return start_locked(state, runtime, store, resources, ran_before);
  };
  auto restarted = stop_then_start();
  // A start whose save failed has been taken back already: it is not retried.
  if (restarted || store.discarded() || !is_port_bind_race(restarted.error())) return restarted;
  append_app_log(LogLevel::Warn, "core", "restart hit a port bind race, retrying once: " + restarted.error());
  pause_before_retry();  // locks and the transition flag stay held
  return stop_then_start();
}

// A restart whose failure no user reads and that leaves no core running,
// however it failed (a core dying in its own start included), is handed to
// the watchdog, which tries again while the core's budget lasts.
std::expected<ProxyStatus, std::string> restart_locked(AppState& state, runtime::CoreRuntime& runtime,
                                                       const ResourceDir& resources,
                                                       const std::function<void()>& pause_before_retry,
                                                       Answered answered) {
  auto restarted = stop_then_start_locked(state, runtime, resources, pause_before_retry);
  if (!restarted && answered == Answered::ToNoOne && !main_core_running(runtime)) {
    runtime.start_owed = true;
    report_unseen_start_failure(state, restarted.error());
  }
  return restarted;
}

void pause_for_port_release() { std::this_thread::sleep_for(std::chrono::seconds(2)); }

}  // namespace

std::expected<ProxyStatus, std::string> restart_core_transition(AppState& state, const ResourceDir& resources,
                                                                const std::function<void()>& pause_before_retry) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return busy();
  auto runtime = state.runtime.lock();
  return restart_locked(state, *runtime, resources, pause_before_retry, Answered::ToUser);
}

std::expected<ProxyStatus, std::string> reapply_core_transition(AppState& state, const ResourceDir& resources) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return busy();
  auto runtime = state.runtime.lock();
  return restart_locked(state, *runtime, resources, pause_for_port_release, Answered::ToNoOne);
}

std::expected<ProxyStatus, std::string> restart_core_transition(AppState& state, const ResourceDir& resources) {
  return restart_core_transition(state, resources, pause_for_port_release);
}

std::expected<std::optional<ProxyStatus>, std::string> recover_core_transition(AppState& state,
                                                                               const ResourceDir& resources) {
  auto claim = TransitionClaim::take(state);
  if (!claim) return busy();
  auto runtime = state.runtime.lock();
  // A stop or a start since the exit decided what runs: that stands. So
  // does a core running again; one whose unwatched start failed is owed.
  const bool owed = runtime->start_owed && !main_core_running(*runtime);
  if (!owed && !runtime::main_core_ended_by_itself(*runtime)) return std::nullopt;
  auto recovered = restart_locked(state, *runtime, resources, pause_for_port_release, Answered::ToNoOne);
  if (!recovered) return std::unexpected(recovered.error());
  return *recovered;
}

std::optional<TransitionClaim> TransitionClaim::take(AppState& state) {
  bool expected = false;
  if (!state.core_transition.compare_exchange_strong(expected, true)) return std::nullopt;
  append_app_log(LogLevel::Debug, "core", "core transition begin");
  return TransitionClaim(state);
}

TransitionClaim::~TransitionClaim() {
  if (!state_) return;
  state_->core_transition.store(false);
  append_app_log(LogLevel::Debug, "core", "core transition end");
}

std::string core_transition_busy_text() { return AppError::core(std::string(rules::k_core_transition_refusal)).message(); }

runtime::CoreStartContext core_start_context(AppState& state, runtime::CoreRuntime& runtime,
                                             const ResourceDir& resources) {
  ensure_process_manager(runtime, state);
  return start_context(state, resources);
}

ProxyControl& runtime_proxy_control() {
  static RuntimeProxyControl control;
  return control;
}

}  // namespace brevanto
