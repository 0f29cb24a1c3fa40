#include "shell/background.hpp"

#include <memory>

#include "commands/subscription_auto_loop.hpp"

namespace brevanto::shell {
namespace {

std::unique_ptr<commands::AutoUpdateThread> g_auto_update;

}  // namespace

void start_background_work(AppHandle& app, const StartupFlags&) {
  g_auto_update = std::make_unique<commands::AutoUpdateThread>(app);
}

void stop_background_work() {
  if (g_auto_update) g_auto_update->stop();
  g_auto_update.reset();
}

}  // namespace brevanto::shell
