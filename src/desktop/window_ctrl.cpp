/*
 * Drives the main window through the app's shell and keeps the state's `ui_visible` flag in step
 * with it. Functions wrapped in on_main run at once on the main thread and are posted from
 * elsewhere; the others call the shell directly and must already be there. Showing goes through
 * show_now, which rebuilds a destroyed window from the saved mode and geometry. Hiding to the tray
 * saves that geometry first, while there is still a window to measure. on_window_event turns the
 * window's events into these same calls.
 */
#include "desktop/window_ctrl.hpp"

#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/bridge_events.hpp"
#include "app/shutdown.hpp"
#include "app/state.hpp"
#include "desktop/tray.hpp"
#include "desktop/ui_mode.hpp"
#include "desktop/window_geometry.hpp"
#include "desktop/window_look.hpp"
#include "icons/icons.hpp"
#include "log/app_log.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto {
namespace {

using platform::LogicalSize;

// Posted work may run after the caller has moved on. The lambdas passed here hold only a reference
// to `app`, so it must outlive them.
void on_main(AppHandle& app, std::function<void()> work) {
  if (app.shell().is_main_thread()) {
    work();
  } else {
    app.shell().post(std::move(work));
  }
}

void set_ui_visible(AppHandle& app, bool visible) {
  // Relaxed order keeps the flag itself whole but orders nothing else, so a reader can't conclude
  // from it that the window work is done.
  if (auto* state = app.state()) state->ui_visible.store(visible, std::memory_order_relaxed);
}

void report(std::string_view what, const std::string& error) {
  // A string_view need not end in a zero byte, so its length is passed along.
  std::fprintf(stderr, "[brevanto] %.*s%s\n", static_cast<int>(what.size()), what.data(), error.c_str());
  std::fflush(stderr);
}

bool current_theme_is_dark(AppHandle& app) {
  AppState* state = app.state();
  return state ? is_dark_theme(*state) : false;
}

void caption_color_now(AppHandle& app) {
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  AppState* state = app.state();
  const bool dark = state ? is_dark_theme(*state) : false;
  const AccentColors colors = state ? read_accent_colors(*state) : AccentColors{"accent", "green"};
  shell.set_caption_color(caption_color(colors.glow, colors.accent, dark));
}

void theme_now(AppHandle& app) {
  auto& shell = app.shell();
  const bool dark = current_theme_is_dark(app);
  if (shell.main_window_exists()) {
    // A refused theme is only reported; the title-bar colour is still set afterwards.
    if (auto r = shell.set_window_theme(dark, window_background(dark)); !r) report("set_theme failed: ", r.error());
  }
  caption_color_now(app);
}

platform::MainWindowSpec window_spec(AppHandle& app, LogicalSize size, LogicalSize min_size) {
  platform::MainWindowSpec options;
  options.title = std::string(k_main_window.title);
  options.size = size;
  options.min_size = min_size;
  options.dark = current_theme_is_dark(app);
  options.background = window_background(options.dark);
  return options;
}

bool on_some_monitor(AppHandle& app, platform::LogicalPosition at, LogicalSize size) {
  auto monitors = app.shell().monitors();
  return monitors && is_position_on_screen(at.x, at.y, size.width, size.height, *monitors);
}

// Builds the window for the current mode: its saved size or the mode's new
// size, its minimum, and the saved position when it is still on a monitor.
void rebuild_now(AppHandle& app) {
  AppState* state = app.state();
  const UiMode mode = state ? read_ui_mode(state->data_dir) : UiMode::Pro;
  const auto saved = state ? read_window_size(state->data_dir, mode) : std::nullopt;
  const LogicalSize size = saved ? LogicalSize{saved->width, saved->height} : mode_new_window_size(mode);
  auto options = window_spec(app, size, mode_min_size(mode));
  // The overlap is tested with the size the window is about to get, since there is no live window
  // to measure yet. If the test fails, `position` stays unset in the options.
  if (saved && saved->position && on_some_monitor(app, *saved->position, size)) options.position = saved->position;
  auto& shell = app.shell();
  if (auto built = shell.build_main_window(options); !built) {
    report("recreate main window failed: ", built.error());
    return;
  }
  // Colour and icons go on before the show, so the window doesn't first appear without them.
  caption_color_now(app);
  apply_window_icons(app);
  shell.show_main_window();
}

void show_now(AppHandle& app) {
  auto& shell = app.shell();
  // An existing window keeps its size and place and only has its look renewed; the saved geometry
  // is used just for a rebuild.
  if (shell.main_window_exists()) {
    const bool dark = current_theme_is_dark(app);
    (void)shell.set_window_theme(dark, window_background(dark));
    caption_color_now(app);
    shell.show_main_window();
  } else {
    rebuild_now(app);
  }
  set_ui_visible(app, true);  // also after a failed build: the user asked to see it
}

}  // namespace

std::expected<void, std::string> build_startup_main_window(AppHandle& app) {
  // Sized for the saved mode before it is ever shown: a simple-mode window
  // must not map at the pro size and then jump when the page asks.
  AppState* state = app.state();
  const UiMode mode = state ? read_ui_mode(state->data_dir) : UiMode::Pro;
  // The saved size is not used here: restore_main_window_geometry applies it to the window once
  // built. The visible flag is left alone too, until settle_startup_window shows, hides or
  // minimises.
  auto options = window_spec(app, mode_new_window_size(mode), mode_min_size(mode));
  auto built = app.shell().build_main_window(options);
  if (!built) return built;
  caption_color_now(app);
  apply_window_icons(app);
  return {};
}

void restore_main_window_geometry(AppHandle& app) {
  AppState* state = app.state();
  if (!state) return;
  const UiMode mode = read_ui_mode(state->data_dir);
  const auto saved = read_window_size(state->data_dir, mode);
  if (!saved) return;
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  const LogicalSize size{saved->width, saved->height};
  (void)shell.set_min_size(mode_min_size(mode));
  (void)shell.set_size(size);
  // Placing comes after the minimum and the size, because centring depends on the final size.
  if (saved->position && on_some_monitor(app, *saved->position, size)) {
    shell.move_main_window(*saved->position);
  } else {
    shell.center_main_window();
  }
}

void settle_startup_window(AppHandle& app, bool show) {
  if (show) {
    show_main_window(app);
  } else if (tray_shown(app)) {
    hide_main_window(app);
  } else {
    append_app_log(LogLevel::Info, "app", "silent start without a tray host: starting minimised");
    minimize_main_window(app);
  }
}

void show_main_window(AppHandle& app) {
  on_main(app, [&app] { show_now(app); });
}

void hide_main_window(AppHandle& app) {
  // The flag drops at once on the calling thread, while the window may follow later on the main
  // thread. Showing works the other way round: show_now raises the flag after its window work.
  set_ui_visible(app, false);
  on_main(app, [&app] { app.shell().hide_main_window(); });
}

void minimize_main_window(AppHandle& app) {
  set_ui_visible(app, false);
  on_main(app, [&app] { app.shell().minimize_main_window(); });
}

void hide_main_window_to_tray(AppHandle& app) {
  AppState* state = app.state();
  const bool unload = state ? read_unload_ui_on_tray(*state) : false;
  set_ui_visible(app, false);
  // This has to come before the window is hidden or destroyed: save_window_size writes nothing for
  // a missing window, and a later rebuild_now takes its geometry from that file.
  save_window_size(app);
  auto& shell = app.shell();
  if (!tray_shown(app)) {
    shell.minimize_main_window();
    return;
  }
  if (!shell.main_window_exists()) return;
  shell.hide_main_window();
  if (unload) {
    // A failed destroy needs no repair here, as show_now asks whether the window exists and copes
    // with either outcome.
    if (auto r = shell.destroy_main_window(); !r) report("destroy main window: ", r.error());
  }
}

void save_window_size(AppHandle& app) {
  AppState* state = app.state();
  if (!state) return;
  const UiMode mode = read_ui_mode(state->data_dir);
  auto& shell = app.shell();
  if (!shell.main_window_exists()) return;
  // If the shell can't tell whether the window is maximised, it counts as not maximised and the
  // size is saved.
  if (auto maximized = shell.is_maximized(); maximized && *maximized) return;
  const auto size = shell.inner_size();
  const auto position = shell.outer_position();
  if (!size || !position) return;
  const double scale = shell.scale_factor().value_or(1.0);
  // Written as a negation so that NaN is turned away along with zero and negative scales.
  if (!(scale > 0)) return;
  // The shell's physical pixels become logical ones: 1440 wide at scale 1.5 is saved as 960. The
  // size is the inner one and the position the outer corner.
  write_window_size(state->data_dir, mode, size->width / scale, size->height / scale, position->x / scale,
                    position->y / scale);
}

void quit_from_window(AppHandle& app, std::string_view reason) {
  save_window_size(app);
  quit_application(app, reason);
}

void apply_window_theme(AppHandle& app) {
  on_main(app, [&app] { theme_now(app); });
}

void apply_window_caption_color(AppHandle& app) {
  on_main(app, [&app] { caption_color_now(app); });
}

void apply_window_icons(AppHandle& app) {
  // The same window at the same scale already has its icons: focus events
  // come often and must stay cheap.
  struct Applied {
    const platform::DesktopShell* shell = nullptr;
    std::uint64_t window = 0;
    double scale = 0;
  };
  static std::mutex mutex;
  static Applied last;
  auto& shell = app.shell();
  const std::uint64_t window = shell.main_window_id();
  // An id of 0 leaves before `last` is touched, so the record keeps describing the last real
  // window.
  if (window == 0) return;
  const double scale = shell.scale_factor().value_or(1.0);
  {
    // The lock covers only the comparison and the record. The new values are stored before the
    // icons are set, so a second call with the same window and scale returns even while the first
    // is still at work.
    std::lock_guard lock(mutex);
    if (last.shell == &shell && last.window == window && last.scale == scale) return;
    last = {&shell, window, scale};
  }
  // Filled once, by the first call that gets this far, and reused for later windows and scales.
  static const std::vector<platform::IconPicture> pictures = [] {
    std::vector<platform::IconPicture> out;
    for (const auto& png : icons::window_icon_pngs()) out.push_back({png.size, png.bytes});
    return out;
  }();
  shell.set_window_icons(pictures);
  // front() and back() need at least one picture in the list.
  append_app_log(LogLevel::Debug, "window_icon",
                 "applied window=" + std::to_string(window) + " scale=" + std::to_string(scale) + " sizes=" +
                     std::to_string(pictures.front().size) + "-" + std::to_string(pictures.back().size) + "px");
}

void on_window_event(AppHandle& app, const platform::WindowEvent& event) {
  using platform::WindowEvent;
  if (std::holds_alternative<WindowEvent::CloseRequested>(event.what)) {
    AppState* state = app.state();
    // Without a state the close goes to the tray, since only a setting that was read can turn it
    // into a quit.
    if (state && !read_close_to_tray(*state)) {
      quit_from_window(app, "main window closed");
    } else {
      hide_main_window_to_tray(app);
    }
  } else if (std::holds_alternative<WindowEvent::QuitRequested>(event.what)) {
    quit_from_window(app, "quit from the window");
  } else if (const auto* focus = std::get_if<WindowEvent::Focused>(&event.what)) {
    // Losing focus changes nothing: a window behind others still counts as visible.
    if (focus->focused) {
      set_ui_visible(app, true);
      apply_window_icons(app);
    }
  } else if (std::holds_alternative<WindowEvent::ScaleFactorChanged>(event.what)) {
    apply_window_icons(app);
  } else if (const auto* resized = std::get_if<WindowEvent::Resized>(&event.what)) {
    // The JSON is put together by hand, which is enough for two numbers that need no escaping.
    app.emit(k_window_resized_event, "{\"width\":" + std::to_string(resized->size.width) +
                                         ",\"height\":" + std::to_string(resized->size.height) + "}");
  }
}

}  // namespace brevanto
