// The main window as the rest of the program drives it: building it in the
// size and place of the current UI mode, showing it, hiding it to the tray
// (dropping the page in low-memory mode), its look, its icons and its
// events. Window work is done on the main thread: calls marked "any thread"
// run at once there and are posted from elsewhere. Nothing here fails its
// caller.
#pragma once
#include <expected>
#include <string>

namespace brevanto {

class AppHandle;
namespace platform {
struct WindowEvent;
}

// Start-up, main thread: builds the hidden window, centred, in the stored
// theme, with the new-window size and the minimum of the stored UI mode (pro:
// 960 × 720 for both; simple: 420 × 720, at least 320 × 480).
std::expected<void, std::string> build_startup_main_window(AppHandle& app);

// Start-up, main thread: gives the window the current mode's saved size,
// its minimum and the saved position when that is still on a monitor
// (centred otherwise). Without a saved size nothing changes.
void restore_main_window_geometry(AppHandle& app);

// Start-up, main thread, last: shows the window, or with silent start keeps
// it hidden in the tray; where no tray host shows our icon it starts
// minimised instead, since nothing could bring a hidden window back.
void settle_startup_window(AppHandle& app, bool show);

// Any thread. Shows, restores and focuses the window, building it first when
// low-memory mode dropped it, and marks the UI visible.
void show_main_window(AppHandle& app);

// Any thread. Marks the UI hidden, then hides the window.
void hide_main_window(AppHandle& app);

// Any thread. Minimises the window (shown minimised when it was hidden): the
// way to stay out of sight where no tray could bring a hidden window back.
void minimize_main_window(AppHandle& app);

// Main thread. The close-to-tray action: saves the window size, then hides
// the window, or destroys it when `unload_ui_on_tray` is on. Where no tray
// host shows our icon the window is minimised instead, so it stays reachable.
void hide_main_window_to_tray(AppHandle& app);

// Main thread. Writes the current mode's size file from the live window;
// nothing while it is maximised, so the size before maximising stays.
void save_window_size(AppHandle& app);

// Main thread. Saves the window size, then runs the quit sequence.
void quit_from_window(AppHandle& app, std::string_view reason);

// Any thread. The light or dark frame and background, then the title-bar colour.
void apply_window_theme(AppHandle& app);
// Any thread. The title-bar colour from the accent settings.
void apply_window_caption_color(AppHandle& app);

// Main thread. Gives the window its icons, once per window and scale factor.
void apply_window_icons(AppHandle& app);

// The main window's event handler, on the main thread. Closing quits when
// `close_to_tray` is off and goes to the tray otherwise; focus marks the UI
// visible; focus and scale changes refresh the icons; a resize is told to
// the page as "window:resized".
void on_window_event(AppHandle& app, const platform::WindowEvent& event);

}  // namespace brevanto
