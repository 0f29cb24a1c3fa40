// The main window as the rest of the program drives it. Window work is done
// by the desktop shell on the main thread; these calls may come from any
// thread and never fail their callers.
#pragma once

namespace brevanto {

class AppHandle;
namespace platform {
struct WindowEvent;
}

// Shows, restores and focuses the main window (building it when it does not
// exist) and marks the UI visible.
void show_main_window(AppHandle& app);

// Marks the UI hidden, then hides the main window.
void hide_main_window(AppHandle& app);

// The main window's event handler, on the main thread. Closing quits when
// `close_to_tray` is off and hides the window otherwise; focus marks the UI
// visible; a resize is told to the page as "window:resized".
void on_window_event(AppHandle& app, const platform::WindowEvent& event);

}  // namespace brevanto
