#include "shell/background.hpp"

#include <memory>

#include "commands/remote_rule_sets.hpp"
#include "commands/subscription_auto_loop.hpp"

namespace brevanto::shell {
namespace {

std::unique_ptr<commands::AutoUpdateThread> g_auto_update;

}  // namespace

void start_background_work(AppHandle& app, const StartupFlags&) {
  g_auto_update = std::make_unique<commands::AutoUpdateThread>(app);
  commands::start_remote_rule_set_work(app);
}

void stop_background_work() {
  if (g_auto_update) g_auto_update->stop();
  g_auto_update.reset();
}

}  // namespace brevanto::shell
