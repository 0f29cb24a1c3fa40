#include "window_ctrl.hpp"

#include "app_handle.hpp"
#include "platform/desktop_shell.hpp"
#include "state.hpp"

namespace brevanto {

void show_main_window(AppHandle& app) {
  app.shell().post([&app] {
    app.shell().show_main_window();
    if (auto* state = app.state()) state->ui_visible.store(true, std::memory_order_relaxed);
  });
}

void hide_main_window(AppHandle& app) {
  if (auto* state = app.state()) state->ui_visible.store(false, std::memory_order_relaxed);
  app.shell().post([&app] { app.shell().hide_main_window(); });
}

}  // namespace brevanto
