// The threads and tasks that run beside the UI for the life of the process.
#pragma once

namespace brevanto {
class AppHandle;
}

namespace brevanto::shell {

// What start-up read from the settings for the delayed start-up task.
struct StartupFlags {
  bool auto_start = false;            // `auto_start_proxy`
  bool auto_start_in_system = false;  // auto start with capture mode `system`
};

// Starts the background work, in this order: the controller agent's
// warm-up, the connection journal, the log listener, the subscription
// auto-update, the remote rule-set updater, the smart switch, the core
// watchdog; and, last of start-up, the delayed task that clears a system
// proxy left by an earlier run and starts the proxy when asked to. Each area
// adds its own start here; until then there is nothing to start.
void start_background_work(AppHandle& app, const StartupFlags& flags);

// Wakes and joins the background threads that the program owns. Called after
// the task runtime has shut down and before the application handle goes.
void stop_background_work();

}  // namespace brevanto::shell
