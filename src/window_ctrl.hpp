// The main window as the rest of the program drives it. Window work is done
// by the desktop shell on the main thread; these calls may come from any
// thread and never fail their callers.
#pragma once

namespace brevanto {

class AppHandle;

// Shows, restores and focuses the main window (building it when it does not
// exist) and marks the UI visible.
void show_main_window(AppHandle& app);

// Marks the UI hidden, then hides the main window.
void hide_main_window(AppHandle& app);

}  // namespace brevanto
