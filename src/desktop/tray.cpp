/*
 * Builds the tray menu from a snapshot of settings and core state, and carries out what the user
 * picks in it. A pick that changes something runs as a background task, then the tray is refreshed
 * from the real state, so a failed change shows as no change. Snapshots are taken on the calling
 * thread, while changes to the existing icon are posted through the shell. The entry ids tie it
 * together: the same ids create entries, update them and select the action.
 */
#include "desktop/tray.hpp"

#include <cstdio>
#include <functional>

#include "app/app_handle.hpp"
#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "desktop/window_ctrl.hpp"
#include "icons/icons.hpp"
#include "log/app_log.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto {
namespace {

using platform::TrayMenuEntry;
using Kind = platform::TrayMenuEntry::Kind;

// Read by position in tray_menu, so both tables must keep one order: 0 to 6 are show, start, stop,
// restart, copy, quit and low-memory, 7 is the capture submenu's title and 8 to 10 its choices.
constexpr TrayTexts k_english = {
    "Open Brevanto",   "Start Proxy",     "Stop Proxy", "Restart Core", "Copy Proxy Env", "Quit",
    "Low-memory Mode", "Traffic Capture", "Off",        "System Proxy", "TUN (Global)",
};
constexpr TrayTexts k_chinese = {
    "打开主界面", "启动代理", "停止代理", "重启内核", "复制环境变量", "退出",
    "低内存模式", "流量接管", "关闭",     "系统代理", "TUN（全局）",
};

// Used for the copied text only while there is no application state to read the port from.
constexpr std::uint16_t k_default_mixed_port = 2080;

TrayMenuEntry item(std::string_view id, std::string_view label) {
  return TrayMenuEntry{Kind::Item, std::string(id), std::string(label), false, {}};
}
TrayMenuEntry check(std::string_view id, std::string_view label, bool checked) {
  return TrayMenuEntry{Kind::Check, std::string(id), std::string(label), checked, {}};
}
TrayMenuEntry separator() { return TrayMenuEntry{Kind::Separator, {}, {}, false, {}}; }

platform::TrayPicture picture_of(const icons::NamedPng& png, bool is_template) {
  return platform::TrayPicture{"brevanto-" + std::string(png.name), png.bytes, is_template};
}

// Sets labels and marks of every entry, submenus included, from the menu a view gives.
void apply_entries(platform::TrayIcon& tray, const std::vector<TrayMenuEntry>& entries) {
  // Updates existing entries by id and neither adds nor removes any. This works because tray_menu
  // gives the same entries for every view; one that appeared only in some views would need the
  // menu rebuilt.
  for (const auto& e : entries) {
    if (e.kind == Kind::Separator) continue;
    tray.set_label(e.id, e.label);
    if (e.kind == Kind::Check) tray.set_checked(e.id, e.checked);
    apply_entries(tray, e.children);
  }
}

void apply_view(AppHandle& app, const TrayView& view) {
  platform::TrayIcon* tray = app.tray();
  // A refresh may run before build_tray_menu has stored the icon; it then does nothing.
  if (!tray) return;
  const auto& png = icons::tray_png(view.style, view.running);
  // A picture that does not load leaves the whole tray as it was.
  if (!tray->set_picture(picture_of(png, !view.running && icons::tray_idle_is_template(view.style)))) return;
  apply_entries(*tray, tray_menu(view));
}

enum class Transition { Toggle, Restart, CaptureOff, CaptureSystem, CaptureTun };

std::expected<void, std::string> run_transition(AppHandle& app, AppState& state, Transition which) {
  ProxyControl& proxy = app.proxy_control();
  const auto& resources = state.resource_dir;
  switch (which) {
    case Transition::Toggle:
      // A start from the tray asks for the system proxy, so capture `off`
      // becomes `system`: starting from the tray means "proxy my desktop".
      return proxy.core_running(state) ? proxy.stop(state) : proxy.start(state, resources, true);
    case Transition::Restart:
      return proxy.restart(state, resources);
    case Transition::CaptureOff:
      return proxy.set_capture_mode(state, CaptureMode::Off, resources);
    case Transition::CaptureSystem:
      return proxy.set_capture_mode(state, CaptureMode::System, resources);
    case Transition::CaptureTun:
      return proxy.set_capture_mode(state, CaptureMode::Tun, resources);
  }
  return {};
}

void start_transition(AppHandle& app, Transition which, std::string_view item_id) {
  AppState* state = app.state();
  if (!state) return refresh_tray(app);
  // The id is copied because the view it came from may be gone when the task runs. The handle and
  // state are only referred to, so both must outlive the task.
  app.tasks().spawn_blocking([&app, state, which, id = std::string(item_id)] {
    // Not shown to the user: the refresh below shows what really happened.
    if (auto r = run_transition(app, *state, which); !r) {
      append_app_log(LogLevel::Warn, "tray", id + " failed: " + r.error());
    }
    // Runs after success and failure alike, bringing labels and check marks back in line with the
    // actual state.
    refresh_tray(app);
  });
}

void copy_proxy_env(AppHandle& app) {
  AppState* state = app.state();
  const std::uint16_t port = state ? read_mixed_port(*state) : k_default_mixed_port;
  if (auto r = app.shell().set_clipboard_text(proxy_env_text(port)); !r) {
    std::fprintf(stderr, "[brevanto] tray copy env failed: %s\n", r.error().c_str());
    std::fflush(stderr);
  }
}

void toggle_low_memory(AppHandle& app) {
  AppState* state = app.state();
  // With no state there is nothing to toggle, but the mark is still set, to off.
  if (!state) return refresh_low_memory_check(app);
  app.tasks().spawn_blocking([&app, state] {
    if (auto r = toggle_unload_ui_on_tray(*state); !r) {
      append_app_log(LogLevel::Warn, "tray", "low-memory mode not saved: " + r.error().message());
    }
    refresh_low_memory_check(app);
  });
}

}  // namespace

// Only the two letters "en", in either case, select English; every other locale gets the Chinese
// table.
const TrayTexts& tray_texts(std::string_view locale) {
  const bool english =
      locale.size() == 2 && (locale[0] == 'e' || locale[0] == 'E') && (locale[1] == 'n' || locale[1] == 'N');
  return english ? k_english : k_chinese;
}

TrayView current_tray_view(AppHandle& app) {
  TrayView view;
  AppState* state = app.state();
  if (!state) {
    // Style, capture mode and flags keep the defaults of TrayView here. The texts pointer refers
    // to a static table, so a view can be copied into a posted call without lifetime concerns.
    view.texts = &tray_texts("");
    return view;
  }
  const auto settings = read_tray_settings(*state);
  view.texts = &tray_texts(settings.locale);
  view.style = settings.tray_icon;
  view.capture_mode = settings.capture_mode;
  view.low_memory = settings.unload_ui_on_tray;
  view.running = app.proxy_control().core_running(*state);
  return view;
}

std::vector<TrayMenuEntry> tray_menu(const TrayView& view) {
  const TrayTexts& t = view.texts ? *view.texts : tray_texts("");
  using namespace tray_item;
  TrayMenuEntry capture{Kind::Submenu, std::string(k_capture), std::string(t[7]), false, {}};
  // All three marks come from one value, so at most one is set; a pick moves the mark only once
  // the mode has really changed.
  capture.children = {
      check(k_capture_off, t[8], view.capture_mode == CaptureMode::Off),
      check(k_capture_system, t[9], view.capture_mode == CaptureMode::System),
      check(k_capture_tun, t[10], view.capture_mode == CaptureMode::Tun),
  };
  // The toggle entry keeps its id whether it reads start or stop; run_transition asks for the
  // core's state again when the action runs, so an outdated label does not decide what happens.
  return {
      item(k_show, t[0]),
      separator(),
      item(k_toggle, view.running ? t[2] : t[1]),
      item(k_restart, t[3]),
      std::move(capture),
      item(k_copy_env, t[4]),
      separator(),
      check(k_low_memory, t[6], view.low_memory),
      separator(),
      item(k_quit, t[5]),
  };
}

std::string proxy_env_text(std::uint16_t mixed_port) {
  return "export ALL_PROXY=\"http://127.0.0.1:" + std::to_string(mixed_port) + "\"";
}

std::expected<void, std::string> build_tray_menu(AppHandle& app, const std::filesystem::path& picture_dir) {
  const TrayView view = current_tray_view(app);
  platform::TraySpec options;
  options.id = "main";
  options.tooltip = "Brevanto";
  options.menu = tray_menu(view);
  options.picture_dir = picture_dir;
  // The callbacks hold a reference to the handle, which must outlive the tray.
  options.on_item = [&app](std::string_view id) { on_tray_menu_event(app, id); };
  options.on_activate = [&app] { on_tray_icon_event(app); };
  auto tray = app.shell().create_tray(std::move(options));
  if (!tray) return std::unexpected(tray.error());

  // The idle picture of the chosen style, else the default style's, else
  // the small fallback; when none loads the tray goes on without one.
  const platform::TrayPicture candidates[] = {
      picture_of(icons::tray_png(view.style, false), icons::tray_idle_is_template(view.style)),
      picture_of(icons::tray_png(TrayIconStyle::Badge, false), false),
      picture_of(icons::tray_fallback_png(), false),
  };
  // Stops at the first picture that loads. With a style whose idle picture fails, the Badge one is
  // tried next, then the fallback.
  for (const auto& picture : candidates) {
    if ((*tray)->set_picture(picture)) break;
  }
  if (!(*tray)->shown()) {
    append_app_log(LogLevel::Warn, "tray",
                   "no tray host shows the icon; closing the window minimises it instead of hiding it");
  }
  app.set_tray(std::move(*tray));
  // Must follow set_tray, because the update finds the icon through the handle. It also replaces
  // the idle picture when the core is already running.
  refresh_tray(app);
  return {};
}

void refresh_tray(AppHandle& app) {
  const TrayView view = current_tray_view(app);
  // The view is captured by value since this function returns before the posted call need run; the
  // icon is looked up only then.
  app.shell().post([&app, view] { apply_view(app, view); });
}

// Touches this one mark only, leaving picture and labels alone, and does not query the core.
void refresh_low_memory_check(AppHandle& app) {
  AppState* state = app.state();
  const bool on = state && read_unload_ui_on_tray(*state);
  app.shell().post([&app, on] {
    if (auto* tray = app.tray()) tray->set_checked(tray_item::k_low_memory, on);
  });
}

bool tray_shown(AppHandle& app) {
  platform::TrayIcon* tray = app.tray();
  return tray && tray->shown();
}

// Show, quit and copy act directly; the others go to background tasks. An id without a branch,
// such as that of the capture submenu itself, is ignored.
void on_tray_menu_event(AppHandle& app, std::string_view id) {
  using namespace tray_item;
  if (id == k_show) {
    show_main_window(app);
  } else if (id == k_quit) {
    quit_from_window(app, "tray quit");
  } else if (id == k_toggle) {
    start_transition(app, Transition::Toggle, id);
  } else if (id == k_restart) {
    start_transition(app, Transition::Restart, id);
  } else if (id == k_capture_off) {
    start_transition(app, Transition::CaptureOff, id);
  } else if (id == k_capture_system) {
    start_transition(app, Transition::CaptureSystem, id);
  } else if (id == k_capture_tun) {
    start_transition(app, Transition::CaptureTun, id);
  } else if (id == k_copy_env) {
    copy_proxy_env(app);
  } else if (id == k_low_memory) {
    toggle_low_memory(app);
  }
}

void on_tray_icon_event(AppHandle& app) { show_main_window(app); }

std::expected<void, AppError> toggle_unload_ui_on_tray(AppState& state) {
  return mutate_store(state, [](StoreData& data) -> std::expected<void, AppError> {
    // Flips the value found in the store at that moment rather than one passed in from the menu,
    // so an outdated check mark cannot write the wrong value.
    data.settings.unload_ui_on_tray = !data.settings.unload_ui_on_tray;
    return {};
  });
}

}  // namespace brevanto
