#include "shell/background.hpp"

#include "commands/subscription_auto_loop.hpp"

namespace brevanto::shell {

void start_background_work(AppHandle& app, const StartupFlags&) { commands::start_subscription_auto_update(app); }

}  // namespace brevanto::shell
