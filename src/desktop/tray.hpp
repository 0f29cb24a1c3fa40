// The tray icon and its menu: the picture tells whether a core runs, the
// menu opens the window, starts, stops and restarts the core, switches the
// capture mode, copies a proxy environment line, toggles low-memory mode and
// quits. Labels follow the locale setting; check marks follow the settings.
#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/settings_types.hpp"

namespace brevanto {

class AppHandle;
class AppState;
namespace platform {
struct TrayMenuEntry;
}

// Menu item ids.
namespace tray_item {
inline constexpr std::string_view k_show = "show";
inline constexpr std::string_view k_toggle = "toggle";
inline constexpr std::string_view k_restart = "restart";
inline constexpr std::string_view k_capture = "capture";
inline constexpr std::string_view k_capture_off = "capture_off";
inline constexpr std::string_view k_capture_system = "capture_system";
inline constexpr std::string_view k_capture_tun = "capture_tun";
inline constexpr std::string_view k_copy_env = "copy_env";
inline constexpr std::string_view k_low_memory = "low_memory";
inline constexpr std::string_view k_quit = "quit";
}  // namespace tray_item

// The labels by index: 0 open, 1 start, 2 stop, 3 restart, 4 copy env,
// 5 quit, 6 low memory, 7 capture, 8 off, 9 system proxy, 10 TUN.
using TrayTexts = std::array<std::string_view, 11>;

// English when the locale is exactly "en" in any letter case; Chinese for
// every other locale.
const TrayTexts& tray_texts(std::string_view locale);

// What the tray shows at one moment.
struct TrayView {
  const TrayTexts* texts = nullptr;
  TrayIconStyle style = TrayIconStyle::Badge;
  bool running = false;  // a core runs
  CaptureMode capture_mode = CaptureMode::Off;
  bool low_memory = false;  // `unload_ui_on_tray`
};

// The view from the settings and the runtime; defaults without a state.
TrayView current_tray_view(AppHandle& app);

// The whole menu for a view, top to bottom, with labels and check marks.
std::vector<platform::TrayMenuEntry> tray_menu(const TrayView& view);

// The line the copy item puts on the clipboard: a POSIX shell command that
// sends the programs of a terminal through the local mixed port.
std::string proxy_env_text(std::uint16_t mixed_port);

// Main thread: builds the tray icon with its menu, the pictures written to
// `picture_dir` for the tray host. Answers the shell's refusal.
std::expected<void, std::string> build_tray_menu(AppHandle& app, const std::filesystem::path& picture_dir);

// Any thread: brings picture, labels and check marks up to date on the main
// thread. Nothing without a tray.
void refresh_tray(AppHandle& app);
// Any thread: only the low-memory check mark.
void refresh_low_memory_check(AppHandle& app);

// Main thread: whether a tray host shows our icon, so that a hidden window
// can be brought back through it.
bool tray_shown(AppHandle& app);

// Main thread: a menu item was chosen. Core transitions and the store write
// run on the blocking pool, so the window never waits for them; the tray is
// refreshed afterwards, whatever their outcome.
void on_tray_menu_event(AppHandle& app, std::string_view item_id);
// Main thread: the icon itself was clicked; shows the window.
void on_tray_icon_event(AppHandle& app);

// Flips `unload_ui_on_tray` and saves the store; the store's error on failure.
std::expected<void, AppError> toggle_unload_ui_on_tray(AppState& state);

}  // namespace brevanto
