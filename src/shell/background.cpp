#include "shell/background.hpp"

#include "commands/remote_rule_sets.hpp"

namespace brevanto::shell {

void start_background_work(AppHandle& app, const StartupFlags&) { commands::start_remote_rule_set_work(app); }

}  // namespace brevanto::shell
