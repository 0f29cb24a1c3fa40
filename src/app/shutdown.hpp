// Ending the program. It lives in the tray, so the last window going away
// must not end it; only a quit sequence does, which sets `exiting` before it
// asks the shell to exit. The run-event handler lets an exit through only
// then (or when start-up stopped before the state existed), and runs the
// clean-up and the log flush again as the loop ends.
#pragma once
#include <string_view>

namespace brevanto {

class AppHandle;
namespace platform {
struct RunEvent;
}

// The run-event handler of the desktop shell's event loop.
void on_run_event(AppHandle& app, platform::RunEvent& event);

// The quit sequence: sets `exiting` (a sequentially consistent swap), runs
// the shutdown clean-up and asks the shell to exit with status 0. `reason`
// is logged. Answers false, doing nothing, when a quit is already under way
// or there is no state.
bool quit_application(AppHandle& app, std::string_view reason);

}  // namespace brevanto
