// A desktop shell for tests of the window and tray logic: it runs posted
// work at once, keeps the window as plain state, records what was done to it
// in order, and hands out a tray that records labels, marks and pictures.
#pragma once
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop_shell.hpp"

namespace brevanto::testing {

// Borrows the host flag, the set of broken pictures and the mutex from the shell that made it, so
// it must not outlive that shell. The flag and the set are looked at on each call, so a test can
// change them after the tray exists.
class FakeTray final : public platform::TrayIcon {
 public:
  struct State {
    // Both maps are keyed by item id, with submenu items in the same maps as the top level.
    std::map<std::string, std::string> labels;
    std::map<std::string, bool> checked;
    std::vector<std::string> pictures;  // names, in the order they were set
    // Belongs to the last entry of pictures; a picture that fails to load changes neither.
    bool last_picture_template = false;
  };

  FakeTray(platform::TraySpec options, bool* host_present, const std::set<std::string>* broken,
           std::recursive_mutex* mutex)
      : options_(std::move(options)), host_present_(host_present), broken_(broken), mutex_(mutex) {
    // Fills in the labels and marks the menu starts with. It reads options_, since the parameter
    // has been moved from.
    record(options_.menu);
  }

  bool shown() override {
    std::lock_guard lock(*mutex_);
    return *host_present_;
  }
  std::expected<void, std::string> set_picture(const platform::TrayPicture& picture) override {
    std::lock_guard lock(*mutex_);
    if (broken_->contains(picture.name)) return std::unexpected("does not decode: " + picture.name);
    state_.pictures.push_back(picture.name);
    state_.last_picture_template = picture.is_template;
    return {};
  }
  void set_label(std::string_view id, std::string_view label) override {
    std::lock_guard lock(*mutex_);
    // An id the menu does not have is added, not refused, so a mistyped id shows up as an extra
    // entry in state().
    state_.labels[std::string(id)] = label;
  }
  void set_checked(std::string_view id, bool checked) override {
    std::lock_guard lock(*mutex_);
    state_.checked[std::string(id)] = checked;
  }

  State state() const {
    std::lock_guard lock(*mutex_);
    return state_;
  }
  // The user chooses an item; a check item flips its own mark first, as
  // toolkits do.
  void click(std::string_view id) {
    {
      // The lock ends with this block, before the callback, so a handler may wait for another
      // thread that uses the shell. The mark is already flipped when the handler looks at state().
      // Items without a mark go straight to the callback.
      std::lock_guard lock(*mutex_);
      auto it = state_.checked.find(std::string(id));
      if (it != state_.checked.end()) it->second = !it->second;
    }
    options_.on_item(id);
  }
  void activate() { options_.on_activate(); }
  // The menu in here stays as it was at creation; later labels and marks appear in state() alone.
  const platform::TraySpec& options() const { return options_; }

 private:
  // Goes down into submenus and flattens them, so ids must be unique over the whole menu: a
  // repeated id overwrites the earlier label. Separators have nothing to record.
  void record(const std::vector<platform::TrayMenuEntry>& entries) {
    for (const auto& e : entries) {
      if (e.kind == platform::TrayMenuEntry::Kind::Separator) continue;
      state_.labels[e.id] = e.label;
      if (e.kind == platform::TrayMenuEntry::Kind::Check) state_.checked[e.id] = e.checked;
      record(e.children);
    }
  }

  platform::TraySpec options_;
  bool* host_present_;
  const std::set<std::string>* broken_;
  std::recursive_mutex* mutex_;
  State state_;
};

// Window operations are logged by name in calls_ and applied to window_, and the read-only
// accessors hand out copies taken under the lock. Failures happen where a test sets them up, or
// where a position or size is asked for without a window.
class FakeDesktopShell final : public platform::DesktopShell {
 public:
  // The window as the tests see it.
  struct Window {
    std::uint64_t id = 0;  // 0: none
    bool visible = false;
    bool minimized = false;
    platform::MainWindowSpec built;  // how it was last built
    platform::LogicalSize size;
    std::optional<platform::LogicalSize> min_size;
    std::optional<platform::LogicalPosition> position;  // none: centred
    bool dark = false;
    platform::RgbColor background;
    // Empty until a caption colour is set, and empty again after a rebuild.
    std::optional<platform::RgbColor> caption;
  };

  // Settable by tests.
  bool maximized = false;
  // Turns logical into physical units: at 1.5, a window 1000 wide reports 1500. Results are cut to
  // whole numbers, so 101 at 1.25 gives 126.
  double scale = 1.0;
  // The first entry serves as the current monitor, so the list must not be empty when
  // current_monitor() is called.
  std::vector<platform::MonitorInfo> screens{{"one", 0, 0, {1920, 1080}, 1.0}};
  // Stays in force until the test clears it: each build then fails, is still logged, and leaves
  // the window as it was.
  std::optional<std::string> build_error;
  bool tray_host_present = true;
  std::set<std::string> broken_pictures;  // tray pictures that fail to load
  std::optional<std::string> clipboard_error;

  Window window() const {
    std::lock_guard lock(mutex_);
    return window_;
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<int> exit_requested() const {
    std::lock_guard lock(mutex_);
    return exit_;
  }
  std::string clipboard() const {
    std::lock_guard lock(mutex_);
    return clipboard_;
  }
  // Null until a tray is created, then the latest one. The caller of create_tray owns it, so the
  // pointer is good for as long as that owner keeps the tray.
  FakeTray* tray() const { return tray_; }

  // DesktopShell
  int run(std::function<void(platform::RunEvent&)>) override { return exit_.value_or(0); }
  // The task has finished when post() returns, on the calling thread, so a test sees its effects
  // without waiting.
  void post(std::function<void()> task) override { task(); }
  bool is_main_thread() override { return true; }
  // Ends nothing; the status is kept for exit_requested() and for run(), which returns it, or 0 if
  // none was set.
  void request_exit(int status) override {
    std::lock_guard lock(mutex_);
    exit_ = status;
  }
  void set_page(platform::PageSource) override {}
  bool main_window_exists() override { return window().id != 0; }
  std::uint64_t main_window_id() override { return window().id; }
  std::expected<void, std::string> build_main_window(const platform::MainWindowSpec& options) override {
    std::lock_guard lock(mutex_);
    calls_.push_back("build");
    if (build_error) return std::unexpected(*build_error);
    // Ids are unique in the process, as windows are: the icon code keeps the
    // last window it served for the life of the process.
    static std::atomic<std::uint64_t> next_id{0};
    // Replaces the whole state, so a rebuilt window starts hidden and not minimized, whatever the
    // last one was. The increment comes first, which makes 1 the lowest id and leaves 0 for no
    // window.
    window_ =
        Window{++next_id, false, false, options, options.size, options.min_size, options.position, options.dark, options.background, {}};
    return {};
  }
  std::expected<void, std::string> destroy_main_window() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("destroy");
    // The default Window has id 0, which is how main_window_exists() tells that it is gone.
    // Destroying without a window is logged and succeeds too.
    window_ = {};
    return {};
  }
  void show_main_window() override {
    change("show", [](Window& w) { w.visible = true, w.minimized = false; });
  }
  void hide_main_window() override {
    change("hide", [](Window& w) { w.visible = false; });
  }
  void minimize_main_window() override {
    // A minimized window counts as visible, so a test has to look at both flags. Showing it clears
    // minimized, hiding does not.
    change("minimize", [](Window& w) { w.visible = w.minimized = true; });
  }
  std::expected<void, std::string> set_window_theme(bool dark, platform::RgbColor background) override {
    change("theme", [&](Window& w) { w.dark = dark, w.background = background; });
    return {};
  }
  void set_caption_color(platform::RgbColor color) override {
    change("caption", [&](Window& w) { w.caption = color; });
  }
  std::expected<platform::PhysicalPosition, std::string> outer_position() override {
    auto w = window();
    if (!w.id) return std::unexpected(std::string("no window"));
    // A centred window has no stored position and reports 0, 0, not the place where it would stand
    // on the screen.
    const auto p = w.position.value_or(platform::LogicalPosition{});
    return platform::PhysicalPosition{static_cast<std::int32_t>(p.x * scale), static_cast<std::int32_t>(p.y * scale)};
  }
  std::expected<double, std::string> scale_factor() override { return scale; }
  std::expected<std::vector<platform::MonitorInfo>, std::string> monitors() override { return screens; }
  void move_main_window(platform::LogicalPosition p) override {
    change("move", [&](Window& w) { w.position = p; });
  }
  void center_main_window() override {
    change("center", [](Window& w) { w.position.reset(); });
  }
  void set_window_icons(std::span<const platform::IconPicture>) override {
    // Records that icons were set, but not which pictures.
    change("icons", [](Window&) {});
  }
  // The handler is dropped, so this shell delivers no window events.
  void set_window_event_handler(std::function<void(const platform::WindowEvent&)>) override {}
  std::expected<std::unique_ptr<platform::TrayIcon>, std::string> create_tray(platform::TraySpec options) override {
    auto tray = std::make_unique<FakeTray>(std::move(options), &tray_host_present, &broken_pictures, &mutex_);
    // Noted before ownership passes to the caller, so that tray() can still reach it.
    tray_ = tray.get();
    return tray;
  }
  std::expected<void, std::string> set_clipboard_text(std::string_view text) override {
    std::lock_guard lock(mutex_);
    // On failure the earlier clipboard text stays.
    if (clipboard_error) return std::unexpected(*clipboard_error);
    clipboard_ = text;
    return {};
  }
  platform::DialogAnswer show_message(const platform::MessageDialog&) override { return platform::DialogAnswer::Ok; }
  std::expected<void, std::string> open_url(std::string_view) override { return {}; }
  std::expected<void, std::string> open_path(const std::filesystem::path&) override { return {}; }

  // WindowOps
  std::expected<bool, std::string> is_maximized() override { return maximized; }
  std::expected<platform::PhysicalSize, std::string> inner_size() override {
    auto w = window();
    if (!w.id) return std::unexpected(std::string("no window"));
    return platform::PhysicalSize{static_cast<std::uint32_t>(w.size.width * scale),
                                  static_cast<std::uint32_t>(w.size.height * scale)};
  }
  std::expected<std::optional<platform::MonitorInfo>, std::string> current_monitor() override {
    return std::optional<platform::MonitorInfo>(screens.front());
  }
  std::expected<void, std::string> set_size(platform::LogicalSize size) override {
    // Taken as given: min_size is recorded but does not limit it.
    change("size", [&](Window& w) { w.size = size; });
    return {};
  }
  std::expected<void, std::string> set_min_size(std::optional<platform::LogicalSize> size) override {
    change("min_size", [&](Window& w) { w.min_size = size; });
    return {};
  }
  std::expected<void, std::string> set_max_size(std::optional<platform::LogicalSize>) override { return {}; }
  std::expected<void, std::string> set_resizable(bool) override { return {}; }
  std::optional<std::vector<std::string>> open_file_dialog(const platform::OpenFileDialog&) override {
    return std::nullopt;
  }
  std::expected<void, std::string> announce(std::string_view text) override {
    // The text is part of the logged name, so calls() holds "announce " followed by it.
    change("announce " + std::string(text), [](Window&) {});
    return {};
  }

 private:
  // Logs first and then looks for a window, so calls() also lists what was asked for while there
  // was none; f runs just when there is one. It runs under the lock, so it should do no more than
  // edit the state.
  template <class F>
  void change(std::string name, F f) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(name));
    if (window_.id) f(window_);
  }

  // Guards the tray's state as well, through the pointer handed over in create_tray.
  mutable std::recursive_mutex mutex_;
  Window window_;
  std::vector<std::string> calls_;
  std::optional<int> exit_;
  std::string clipboard_;
  FakeTray* tray_ = nullptr;
};

}  // namespace brevanto::testing
