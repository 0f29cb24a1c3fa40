/*
 * Passes show and hide requests to the desktop shell as posted tasks, and turns window events into
 * a quit, a hide, a visibility mark or a page event. `ui_visible` is the state they share; it is
 * skipped while the application has no state yet.
 */
#include "window_ctrl.hpp"

#include "app_handle.hpp"
#include "bridge_events.hpp"
#include "platform/desktop_shell.hpp"
#include "shutdown.hpp"
#include "state.hpp"

namespace brevanto {

void show_main_window(AppHandle& app) {
  app.shell().post([&app] {
    app.shell().show_main_window();
    // Set inside the task, after the show call, whereas hiding clears the flag at once, before its
    // task is posted.
    if (auto* state = app.state()) state->ui_visible.store(true, std::memory_order_relaxed);
  });
}

void hide_main_window(AppHandle& app) {
  if (auto* state = app.state()) state->ui_visible.store(false, std::memory_order_relaxed);
  app.shell().post([&app] { app.shell().hide_main_window(); });
}

void on_window_event(AppHandle& app, const platform::WindowEvent& event) {
  using platform::WindowEvent;
  if (std::holds_alternative<WindowEvent::CloseRequested>(event.what)) {
    AppState* state = app.state();
    // Without a state there is no preference to read, so the close hides the window.
    if (state && !read_close_to_tray(*state)) {
      quit_application(app, "main window closed");
    } else {
      hide_main_window(app);
    }
  } else if (const auto* focus = std::get_if<WindowEvent::Focused>(&event.what)) {
    if (focus->focused) {
      if (auto* state = app.state()) state->ui_visible.store(true, std::memory_order_relaxed);
    }
  } else if (const auto* resized = std::get_if<WindowEvent::Resized>(&event.what)) {
    app.emit(k_window_resized_event, "{\"width\":" + std::to_string(resized->size.width) +
                                         ",\"height\":" + std::to_string(resized->size.height) + "}");
  }
}

}  // namespace brevanto
