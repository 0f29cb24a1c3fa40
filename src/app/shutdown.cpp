#include "app/shutdown.hpp"

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "log/app_log.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto {

void on_run_event(AppHandle& app, platform::RunEvent& event) {
  using Kind = platform::RunEvent::Kind;
  AppState* state = app.state();
  switch (event.kind) {
    case Kind::ExitRequested:
      if (!state) return;  // start-up stopped before the state existed: let it end
      if (state->exiting.load(std::memory_order_seq_cst)) {
        app.run_shutdown_cleanup();
        flush_app_log();
        return;
      }
      // Closing or losing the last window never ends a program that lives in the tray.
      event.prevent_exit = true;
      return;
    case Kind::Exit:
      if (state) app.run_shutdown_cleanup();
      flush_app_log();
      return;
  }
}

bool quit_application(AppHandle& app, std::string_view reason) {
  AppState* state = app.state();
  if (!state) return false;
  if (state->exiting.exchange(true, std::memory_order_seq_cst)) return false;
  append_app_log(LogLevel::Info, "app", "quitting: " + std::string(reason));
  app.run_shutdown_cleanup();
  app.shell().request_exit(0);
  return true;
}

}  // namespace brevanto
