#include "shell/background.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "app/app_handle.hpp"
#include "app/controller_link.hpp"
#include "app/core_watchdog.hpp"
#include "app/smart_switch.hpp"
#include "app/proxy_control.hpp"
#include "app/runtime_status.hpp"
#include "app/task_runtime.hpp"
#include "commands/remote_rule_sets.hpp"
#include "commands/subscription_auto_loop.hpp"
#include "controller/journal.hpp"
#include "controller/log_listener.hpp"
#include "desktop/tray.hpp"
#include "log/app_log.hpp"

namespace brevanto::shell {
namespace {

// Gives back a desktop proxy an earlier run left pointing at us.
void clear_left_over_proxy(AppState& state, std::string_view failure, std::string_view cleared) {
  auto result = clear_owned_system_proxy(state);
  if (!result) {
    append_app_log(LogLevel::Error, "system_proxy", std::string(failure) + result.error().message());
  } else if (*result) {
    append_app_log(LogLevel::Warn, "system_proxy", std::string(cleared));
  }
}

// Runs once, shortly after start-up, when the window and the tray stand.
void startup_auto_start_proxy(AppHandle& app, const StartupFlags& flags) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  AppState* state = app.state();
  if (!state) return;
  // A start in system capture sets the proxy itself; clearing first would
  // only flicker the desktop's setting.
  if (!flags.auto_start_in_system) {
    clear_left_over_proxy(*state, "startup reconciliation failed: ", "cleared stale owned proxy during startup");
  }
  if (!flags.auto_start) return;
  auto started = app.proxy_control().start(*state, state->resource_dir, false);
  if (!started) {
    append_app_log(LogLevel::Error, "app", "auto_start_proxy failed: " + started.error());
    if (flags.auto_start_in_system) {
      clear_left_over_proxy(*state, "auto-start cleanup failed: ", "auto-start failed; cleared stale owned proxy");
    }
    return;
  }
  append_app_log(LogLevel::Info, "app", "auto_start_proxy ok");
  refresh_tray(app);
}

std::unique_ptr<commands::AutoUpdateThread> g_auto_update;

// The journal and the log listener follow whatever core runs; they idle
// while none does. The link outlives both.
struct ControllerThreads {
  std::unique_ptr<controller::ControllerRuntime> link;
  std::unique_ptr<controller::ConnectionJournal> journal;
  std::unique_ptr<controller::CoreLogListener> log_listener;
};
ControllerThreads g_controller;

void start_controller_threads(AppState& state) {
  g_controller.link = make_runtime_controller_link(state);
  g_controller.journal = std::make_unique<controller::ConnectionJournal>(*g_controller.link);
  g_controller.journal->start();
  g_controller.log_listener = std::make_unique<controller::CoreLogListener>(*g_controller.link);
  g_controller.log_listener->start();
}

void stop_controller_threads() {
  if (g_controller.journal) g_controller.journal->stop();
  if (g_controller.log_listener) g_controller.log_listener->stop();
  g_controller = {};
}

}  // namespace

void start_background_work(AppHandle& app, const StartupFlags& flags) {
  if (AppState* state = app.state()) {
    start_controller_threads(*state);
    start_core_watchdog(*state, [&app](std::string_view event, std::string payload) { app.emit(event, std::move(payload)); });
    start_smart_switch_loop(*state);
  }
  g_auto_update = std::make_unique<commands::AutoUpdateThread>(app);
  commands::start_remote_rule_set_work(app);
  // Last of start-up.
  app.tasks().spawn_blocking([&app, flags] { startup_auto_start_proxy(app, flags); });
}

void stop_background_work() {
  stop_controller_threads();
  if (g_auto_update) g_auto_update->stop();
  g_auto_update.reset();
}

}  // namespace brevanto::shell
