// The GTK desktop shell: loop, main window, dialogs, clipboard and opener.
#include "platform/gtk/gtk_shell.hpp"

#include <gdk/gdkx.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "log/app_log.hpp"
#include "platform/gtk/gtk_parts.hpp"
#include "platform/process.hpp"

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

// Rounds to the nearest whole pixel, so 799.6 becomes 800 where a plain cast would give 799.
int to_int(double v) { return static_cast<int>(std::lround(v)); }

std::string hex(RgbColor c) {
  // Seven characters and the closing zero: channels 16, 32 and 255 give "#1020ff".
  char buf[8];
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", c.r, c.g, c.b);
  return buf;
}

// A result that the main thread hands to a waiting thread.
template <class T>
class Slot {
 public:
  void put(T value) {
    {
      std::lock_guard lock(mutex_);
      value_ = std::move(value);
    }
    // Notified after the lock is released, so the woken thread does not run straight into it.
    ready_.notify_all();
  }
  // Waits for the value; `fallback` once `ended` says the loop will not run
  // again. The fallback is made only then (g++ 12 cannot follow a moved
  // empty optional and warns of reading it).
  template <class Fallback>
  T wait(const std::atomic<bool>& ended, Fallback fallback) {
    std::unique_lock lock(mutex_);
    while (!value_) {
      if (ended.load()) return fallback();
      // The end of the loop notifies nobody here, so the wait wakes every 100 ms to look at
      // `ended`. A value that has arrived is returned even when the loop has ended since.
      ready_.wait_for(lock, 100ms);
    }
    // The optional stays engaged with a moved-from value, so a slot serves one wait only.
    return std::move(*value_);
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> value_;
};

// GTK is used on the thread that built the shell. Other threads reach it through post(), whose
// tasks an idle callback runs inside gtk_main(), and take results back through a Slot. mutex_
// guards only the task queue and its two flags. The window fields have no lock and belong to the
// main thread.
class GtkShell final : public DesktopShell {
 public:
  GtkShell() : main_thread_(std::this_thread::get_id()) {}

  ~GtkShell() override {
    // This emits "destroy", so on_destroy() clears the window's fields while the shell still
    // exists.
    if (window_) gtk_widget_destroy(window_);
    if (context_) g_object_unref(context_);
    if (css_) {
      // The screen holds its own reference to the provider and would go on styling with it after
      // the shell has gone.
      gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_));
      g_object_unref(css_);
    }
  }

  // DesktopShell: the loop
  int run(std::function<void(RunEvent&)> on_run_event) override {
    on_run_event_ = std::move(on_run_event);
    gtk_main();
    {
      // Under the lock a concurrent post() either queues its task before the clear, which drops
      // it, or sees the flag and drops it itself. Nobody fills the Slot of a dropped task, so its
      // waiter relies on ended_.
      std::lock_guard lock(mutex_);
      loop_ended_ = true;
      tasks_.clear();
    }
    ended_.store(true);  // threads waiting for the main thread stop waiting
    // Told after the loop, so a task posted by this handler is dropped. prevent_exit has no effect
    // here.
    RunEvent exit{RunEvent::Kind::Exit, status_, false};
    on_run_event_(exit);
    return status_;
  }

  // Callable from any thread; tasks run in the order they were posted. Even on the main thread a
  // task is queued and not run at once.
  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      if (loop_ended_) return;
      tasks_.push_back(std::move(task));
      // A drain is already on its way and will take this task too, so a burst of posts needs only
      // one idle source.
      if (drain_scheduled_) return;
      drain_scheduled_ = true;
    }
    // The default priority ranks above GTK's redraws and ordinary idle work, which would otherwise
    // hold the tasks back.
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkShell::drain, this, nullptr);
  }

  bool is_main_thread() override { return std::this_thread::get_id() == main_thread_; }

  // Goes through the queue, so the handler runs on the main thread whichever thread asks. It may
  // set prevent_exit, and then the loop goes on and status_ keeps its value.
  void request_exit(int status) override {
    post([this, status] {
      RunEvent event{RunEvent::Kind::ExitRequested, status, false};
      if (on_run_event_) on_run_event_(event);
      if (event.prevent_exit) return;
      status_ = status;
      gtk_main_quit();
    });
  }

  // DesktopShell: the main window
  void set_page(PageSource page) override { page_ = std::move(page); }

  bool main_window_exists() override { return window_ != nullptr; }
  std::uint64_t main_window_id() override { return window_id_; }

  // Builds the window but leaves it hidden until show_main_window() or minimize_main_window().
  // set_page() must have been called with an origin, and an earlier window must be gone.
  std::expected<void, std::string> build_main_window(const MainWindowSpec& options) override {
    if (window_) return std::unexpected(std::string("the main window exists"));
    if (page_.origin.empty()) return std::unexpected(std::string("no page to show"));
    // Made for the first window and shared by later ones, so a data_dir set after that does not
    // reach it.
    if (!context_) context_ = gtk::make_web_context(page_.data_dir);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_title(w, options.title.c_str());
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "brevanto-main");
    gtk_window_set_default_size(w, to_int(options.size.width), to_int(options.size.height));
    // The limits of an earlier window must not carry over: the minimum is replaced and the maximum
    // lifted.
    min_ = options.min_size;
    max_.reset();
    apply_size_hints();
    if (options.position) {
      gtk_window_move(w, to_int(options.position->x), to_int(options.position->y));
    } else {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);
    }
    // view_ is still null here, so this sets only the style; the view gets its background when it
    // is made.
    apply_theme(options.dark, options.background);

    view_ = gtk::make_page_view(context_, page_, options.background);
    gtk_container_add(GTK_CONTAINER(window_), gtk::announcing_holder(window_, view_));
    // Shown while the window is still hidden, so that showing the window alone brings up its
    // content.
    gtk_widget_show(view_);

    // `this` is the data of each of these handlers, and forget_window() finds them by it.
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    add_quit_key();
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkShell::on_scale), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&GtkShell::on_destroy), this);
    g_signal_connect(view_, "size-allocate", G_CALLBACK(&GtkShell::on_allocate), this);
    // Ids are not used twice: the first window is 1 and a rebuilt one 2, so a caller can tell them
    // apart. 0 means no window.
    window_id_ = ++windows_built_;
    // Clears the size last told for an earlier window, so that a new one of the same size is
    // reported again.
    last_size_ = {};
    return {};
  }

  std::expected<void, std::string> destroy_main_window() override {
    if (!window_) return {};
    GtkWidget* w = window_;
    // Forgotten before it is destroyed, so the teardown reaches none of our handlers and emits no
    // focus or size events. It also sets window_ to null, hence the copy in `w`.
    forget_window();
    gtk_widget_destroy(w);  // the page's process ends with its last view
    return {};
  }

  void show_main_window() override {
    if (!window_) return;
    gtk_widget_show(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_deiconify(w);
    // A fresh server time lets the window come forward past focus-stealing
    // prevention, as a click on the tray or a second launch means it to.
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk && GDK_IS_X11_WINDOW(gdk)) {
      gtk_window_present_with_time(w, gdk_x11_get_server_time(gdk));
    } else {
      gtk_window_present(w);
    }
  }

  // Keeps the window and its page alive, unlike destroy_main_window().
  void hide_main_window() override {
    if (window_) gtk_widget_hide(window_);
  }

  void minimize_main_window() override {
    if (!window_) return;
    // Asked for before the window is shown: GTK remembers it, so a hidden window does not flash
    // open first.
    gtk_window_iconify(GTK_WINDOW(window_));
    if (!gtk_widget_get_visible(window_)) gtk_widget_show(window_);  // mapped minimised
  }

  std::expected<void, std::string> set_window_theme(bool dark, RgbColor background) override {
    apply_theme(dark, background);
    return {};
  }

  // Kept for later windows as well, since the style belongs to the screen and not to one window.
  void set_caption_color(RgbColor color) override {
    caption_ = color;
    update_css();
  }

  // GTK counts in logical pixels and the caller wants physical ones: at scale 2, (100, 50) becomes
  // (200, 100).
  std::expected<PhysicalPosition, std::string> outer_position() override {
    if (!window_) return std::unexpected(std::string("no main window"));
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    const int scale = gtk_widget_get_scale_factor(window_);
    return PhysicalPosition{x * scale, y * scale};
  }

  std::expected<double, std::string> scale_factor() override {
    // Without a window the primary monitor's scale stands in, or 1.0 when the display names no
    // primary, as under Wayland.
    if (window_) return static_cast<double>(gtk_widget_get_scale_factor(window_));
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    return m ? static_cast<double>(gdk_monitor_get_scale_factor(m)) : 1.0;
  }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    GdkDisplay* display = gdk_display_get_default();
    std::vector<MonitorInfo> out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      out.push_back(monitor_info(gdk_display_get_monitor(display, i), i));
    }
    return out;
  }

  void move_main_window(LogicalPosition position) override {
    if (window_) gtk_window_move(GTK_WINDOW(window_), to_int(position.x), to_int(position.y));
  }

  void center_main_window() override {
    if (!window_) return;
    GtkWindow* w = GTK_WINDOW(window_);
    GdkWindow* gdk = gtk_widget_get_window(window_);
    // A window not yet realized or shown has no monitor to centre on, so GTK is told to place it
    // later.
    if (!gdk || !gtk_widget_get_visible(window_)) {
      gtk_window_set_position(w, GTK_WIN_POS_CENTER);  // applies when it is shown
      return;
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk), &area);
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    // Centred in the work area, which leaves out panels and docks: a window 1000 wide in an area
    // 1920 wide starts 460 from its left edge.
    gtk_window_move(w, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
  }

  void set_window_icons(std::span<const IconPicture> pictures) override {
    GList* list = nullptr;
    for (const auto& p : pictures) {
      // Pictures that do not decode are skipped. If none decodes, the icons stay as they were.
      if (GdkPixbuf* pixbuf = gtk::decode_png(p.png)) list = g_list_append(list, pixbuf);
    }
    if (!list) return;
    if (window_) gtk_window_set_icon_list(GTK_WINDOW(window_), list);
    gtk_window_set_default_icon_list(list);  // dialogs too
    // GTK has taken its own references, so the list and ours are released here.
    g_list_free_full(list, g_object_unref);
  }

  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override {
    events_ = std::move(handler);
  }

  // DesktopShell: tray, clipboard, dialogs, opener
  std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(TraySpec options) override {
    return gtk::make_tray(std::move(options));
  }

  std::expected<void, std::string> set_clipboard_text(std::string_view text) override {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return std::unexpected(std::string("no clipboard"));
    // The length is passed because a string_view need not end in a zero.
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    gtk_clipboard_store(clipboard);  // a clipboard manager keeps it after we exit
    return {};
  }

  // Blocks until the user answers, so it must be called off the main thread: that thread has to
  // run the loop that opens the dialog. The end of the loop counts as Cancel.
  DialogAnswer show_message(const MessageDialog& dialog) override {
    // Shared, because a waiter that gives up when the loop ends may leave while the dialog still
    // holds the slot.
    auto slot = std::make_shared<Slot<DialogAnswer>>();
    post([this, dialog, slot] { open_message(dialog, slot); });
    return slot->wait(ended_, [] { return DialogAnswer::Cancel; });
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    return spawn_detached({"xdg-open", std::string(url)});
  }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return spawn_detached({"xdg-open", path.string()});
  }

  // WindowOps: from any thread, carried out on the main thread.
  std::expected<bool, std::string> is_maximized() override {
    return on_main<std::expected<bool, std::string>>([this]() -> std::expected<bool, std::string> {
      if (!window_) return std::unexpected(std::string("no main window"));
      return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
    });
  }

  std::expected<PhysicalSize, std::string> inner_size() override {
    return on_main<std::expected<PhysicalSize, std::string>>([this]() -> std::expected<PhysicalSize, std::string> {
      if (!window_) return std::unexpected(std::string("no main window"));
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
      const int scale = gtk_widget_get_scale_factor(window_);
      // An 800x600 window at scale 2 is told as 1600x1200.
      return PhysicalSize{static_cast<std::uint32_t>(width * scale), static_cast<std::uint32_t>(height * scale)};
    });
  }

  std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override {
    using R = std::expected<std::optional<MonitorInfo>, std::string>;
    return on_main<R>([this]() -> R {
      GdkDisplay* display = gdk_display_get_default();
      GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
      // The window's own monitor comes first, then the primary, then the first listed, since
      // Wayland names no primary. With no monitor at all the result is an empty optional and not
      // an error.
      GdkMonitor* m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : gdk_display_get_primary_monitor(display);
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      if (!m) return std::optional<MonitorInfo>{};
      return std::optional<MonitorInfo>(monitor_info(m, 0));
    });
  }

  std::expected<void, std::string> set_size(LogicalSize size) override {
    return on_window([this, size] { gtk_window_resize(GTK_WINDOW(window_), to_int(size.width), to_int(size.height)); });
  }

  // No value lifts the limit. The new one is remembered, because apply_size_hints() sends both
  // limits each time.
  std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) override {
    return on_window([this, size] {
      min_ = size;
      apply_size_hints();
    });
  }

  std::expected<void, std::string> set_max_size(std::optional<LogicalSize> size) override {
    return on_window([this, size] {
      max_ = size;
      apply_size_hints();
    });
  }

  std::expected<void, std::string> set_resizable(bool resizable) override {
    return on_window([this, resizable] { gtk_window_set_resizable(GTK_WINDOW(window_), resizable); });
  }

  // Does not wait: success means only that the text was queued. It is copied, since the view may
  // be gone by the time the task runs.
  std::expected<void, std::string> announce(std::string_view text) override {
    post([this, said = std::string(text)] {
      if (window_) gtk::announce(window_, said);
    });
    return {};
  }

  // Blocks like show_message() and is likewise not for the main thread. An empty optional means
  // that the user cancelled or the loop ended.
  std::optional<std::vector<std::string>> open_file_dialog(const OpenFileDialog& dialog) override {
    using R = std::optional<std::vector<std::string>>;
    auto slot = std::make_shared<Slot<R>>();
    post([this, dialog, slot] { open_files(dialog, slot); });
    return slot->wait(ended_, [] { return R(); });
  }

 private:
  // Runs `work` on the main thread and returns its result. Already there, it runs at once, because
  // waiting would block the loop that has to run the task. R must be an expected with a text as
  // its error, which is how the end of the loop is told.
  template <class R>
  R on_main(std::function<R()> work) {
    if (is_main_thread()) return work();
    auto slot = std::make_shared<Slot<R>>();
    post([slot, work = std::move(work)] { slot->put(work()); });
    return slot->wait(ended_, [] { return R(std::unexpect, "the window has closed"); });
  }

  std::expected<void, std::string> on_window(std::function<void()> work) {
    return on_main<std::expected<void, std::string>>(
        [this, work = std::move(work)]() -> std::expected<void, std::string> {
          // Tested inside the task and not before posting, because the window may be destroyed in
          // between.
          if (!window_) return std::unexpected(std::string("no main window"));
          work();
          return {};
        });
  }

  // Takes the whole queue in one swap and runs it unlocked, so a task may call post(). The flag is
  // cleared under the same lock, so such a post schedules a drain of its own.
  static gboolean drain(gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard lock(shell->mutex_);
      batch.swap(shell->tasks_);
      shell->drain_scheduled_ = false;
    }
    // A gtk_main_quit() in one task does not cut the batch short; the tasks behind it still run.
    for (auto& task : batch) task();
    return G_SOURCE_REMOVE;
  }

  void emit(const WindowEvent& event) {
    if (events_) events_(event);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->emit(WindowEvent{WindowEvent::CloseRequested{}});
    // With FALSE, GTK would go on to destroy the window.
    return TRUE;  // the handler decides between tray and quit
  }
  // Ctrl+Q quits, as in other GTK programs: with close-to-tray on and no
  // tray host, closing only minimises, and the page has no Quit of its own.
  // An accelerator, which the window takes before the page sees the key.
  void add_quit_key() {
    GtkAccelGroup* keys = gtk_accel_group_new();
    GClosure* quit = g_cclosure_new(G_CALLBACK(&GtkShell::on_quit_key), this, nullptr);
    // GtkAccelFlags{} leaves the accelerator unlocked and out of any menu display; the group takes
    // over the closure.
    gtk_accel_group_connect(keys, GDK_KEY_q, GDK_CONTROL_MASK, GtkAccelFlags{}, quit);
    gtk_window_add_accel_group(GTK_WINDOW(window_), keys);
    g_object_unref(keys);  // the window holds it
  }
  static gboolean on_quit_key(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer self) {
    static_cast<GtkShell*>(self)->emit(WindowEvent{WindowEvent::QuitRequested{}});
    return TRUE;
  }
  static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->emit(WindowEvent{WindowEvent::Focused{true}});
    // FALSE lets GTK go on with its own focus handling.
    return FALSE;
  }
  static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<GtkShell*>(self)->emit(WindowEvent{WindowEvent::Focused{false}});
    return FALSE;
  }
  static void on_scale(GObject* window, GParamSpec*, gpointer self) {
    const double scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
    static_cast<GtkShell*>(self)->emit(WindowEvent{WindowEvent::ScaleFactorChanged{scale}});
  }
  static void on_allocate(GtkWidget* view, GdkRectangle* area, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    const int scale = gtk_widget_get_scale_factor(view);
    const PhysicalSize size{static_cast<std::uint32_t>(area->width * scale),
                            static_cast<std::uint32_t>(area->height * scale)};
    // GTK allocates again without a change of size, so only a new one is told. It is compared in
    // physical pixels: a view that stays 800x600 while its scale goes from 1 to 2 counts as
    // resized to 1600x1200.
    if (size == shell->last_size_) return;
    shell->last_size_ = size;
    shell->emit(WindowEvent{WindowEvent::Resized{size}});
  }
  static void on_destroy(GtkWidget* window, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    // Reached when the window is destroyed otherwise than by destroy_main_window(), which has
    // removed this handler first.
    if (shell->window_ == window) shell->forget_window();
  }

  // Needs a window, and must run while both widgets still exist, because the handlers are removed
  // through these pointers.
  void forget_window() {
    g_signal_handlers_disconnect_by_data(window_, this);
    if (view_) g_signal_handlers_disconnect_by_data(view_, this);
    window_ = nullptr;
    view_ = nullptr;
    window_id_ = 0;
  }

  // Sends both limits together because each call replaces all earlier hints: sending a new maximum
  // alone would drop the minimum. With neither set, no hint is given and both limits are lifted.
  void apply_size_hints() {
    if (!window_) return;
    GdkGeometry geometry{};
    int hints = 0;
    if (min_) {
      geometry.min_width = to_int(min_->width);
      geometry.min_height = to_int(min_->height);
      hints |= GDK_HINT_MIN_SIZE;
    }
    if (max_) {
      geometry.max_width = to_int(max_->width);
      geometry.max_height = to_int(max_->height);
      hints |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(hints));
  }

  void apply_theme(bool dark, RgbColor background) {
    // Window managers read the dark variant from the window to draw a
    // matching frame.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
    background_ = background;
    // Null while build_main_window() is still setting up.
    if (view_) gtk::set_view_background(view_, background);
    update_css();
  }

  void update_css() {
    // Bound to the main window's class, so dialogs keep the theme's own background.
    std::string css = "window.brevanto-main { background-color: " + hex(background_) + "; }\n";
    if (caption_) {
      // Only a title bar the window draws itself takes this colour.
      css += "window.brevanto-main .titlebar { background: " + hex(*caption_) + " none; }\n";
    }
    // The provider is made and added to the screen once. Each load replaces all of its rules,
    // which is why the text is built in full every time.
    if (!css_) {
      css_ = gtk_css_provider_new();
      gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                                GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  }

  static MonitorInfo monitor_info(GdkMonitor* m, int index) {
    GdkRectangle area;
    gdk_monitor_get_geometry(m, &area);
    const int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    MonitorInfo info;
    // `index` serves only as a name for a monitor that reports no model, such as "monitor 1".
    info.name = model && *model ? model : "monitor " + std::to_string(index);
    // The geometry is in logical pixels: a monitor 1920 wide at scale 2 is told as 3840.
    info.x = area.x * scale;
    info.y = area.y * scale;
    info.size = {static_cast<std::uint32_t>(area.width * scale), static_cast<std::uint32_t>(area.height * scale)};
    info.scale_factor = scale;
    return info;
  }

  void open_message(const MessageDialog& d, std::shared_ptr<Slot<DialogAnswer>> slot) {
    const GtkMessageType type = d.kind == MessageDialog::Kind::Error     ? GTK_MESSAGE_ERROR
                                : d.kind == MessageDialog::Kind::Warning ? GTK_MESSAGE_WARNING
                                                                         : GTK_MESSAGE_INFO;
    // The message is an argument to "%s", so a percent sign in it is not taken for a format.
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", d.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), d.title.c_str());
    // Without a label there is no Cancel button, but closing the dialog still gives a response
    // other than OK, which is answered as Cancel.
    if (d.cancel_label) gtk_dialog_add_button(GTK_DIALOG(dialog), d.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    // The fallback is GTK's own translated label; the underscore marks the letter used with Alt.
    const std::string ok = d.ok_label ? *d.ok_label : g_dgettext("gtk30", "_OK");
    gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // A C callback gets one plain pointer, so the shared slot travels in a heap copy. GObject
    // calls the deleter below when the handler is removed, whether or not an answer came.
    auto* held = new std::shared_ptr<Slot<DialogAnswer>>(std::move(slot));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
          (*static_cast<std::shared_ptr<Slot<DialogAnswer>>*>(data))
              ->put(response == GTK_RESPONSE_OK ? DialogAnswer::Ok : DialogAnswer::Cancel);
          // Comes after put(), as destroying the dialog also removes this handler and frees
          // `data`.
          gtk_widget_destroy(GTK_WIDGET(dialog));
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Slot<DialogAnswer>>*>(data); },
        GConnectFlags{});
    gtk_widget_show(dialog);
  }

  void open_files(const OpenFileDialog& d, std::shared_ptr<Slot<std::optional<std::vector<std::string>>>> slot) {
    const GtkFileChooserAction action =
        d.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The native chooser is no widget and no window owns it. The reference made here keeps it
    // alive until the response handler drops it.
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(d.title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr, action, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), d.multiple);
    for (const auto& f : d.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // "*" is any file, with or without an extension.
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // These patterns are case-sensitive, so "json" adds *.json and *.JSON; a mixed *.Json is
        // not matched.
        gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        std::string upper = ext;
        for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // An extension without lower-case letters, such as "7Z", is added only once.
        if (upper != ext) gtk_file_filter_add_pattern(filter, ("*." + upper).c_str());
      }
      // The chooser takes over the new filter's floating reference, so it is not released here.
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
    }
    using Held = std::shared_ptr<Slot<std::optional<std::vector<std::string>>>>;
    auto* held = new Held(std::move(slot));
    g_signal_connect_data(
        chooser, "response", G_CALLBACK(+[](GtkNativeDialog* chooser, gint response, gpointer data) {
          std::optional<std::vector<std::string>> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            // Engaged before the names are read, so that an accepted dialog differs from a
            // cancelled one even when no name comes back.
            chosen.emplace();
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
            for (GSList* n = names; n; n = n->next) chosen->emplace_back(static_cast<char*>(n->data));
            // Both the list and its strings belong to the caller, and `chosen` has copied them.
            g_slist_free_full(names, g_free);
          }
          (*static_cast<Held*>(data))->put(std::move(chosen));
          g_object_unref(chooser);
        }),
        held, [](gpointer data, GClosure*) { delete static_cast<Held*>(data); }, GConnectFlags{});
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // Taken in the constructor, so the shell must be built on the thread that later calls run().
  const std::thread::id main_thread_;
  std::function<void(RunEvent&)> on_run_event_;
  int status_ = 0;

  // Guards the three fields below it.
  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool drain_scheduled_ = false;
  bool loop_ended_ = false;
  // The same news as loop_ended_, but atomic, because Slot::wait() reads it without holding
  // mutex_.
  std::atomic<bool> ended_{false};

  PageSource page_;
  WebKitWebContext* context_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* view_ = nullptr;
  std::uint64_t window_id_ = 0;
  std::uint64_t windows_built_ = 0;
  std::optional<LogicalSize> min_;
  std::optional<LogicalSize> max_;
  // In physical pixels, as last told in a Resized event.
  PhysicalSize last_size_;
  RgbColor background_;
  // Empty until a colour is first set; until then the theme's own title bar stays.
  std::optional<RgbColor> caption_;
  GtkCssProvider* css_ = nullptr;
  std::function<void(const WindowEvent&)> events_;
};

}  // namespace

// Call it on the thread that will run the loop. The names are set before GTK starts, because it
// reads the program name when it opens the display.
std::expected<std::unique_ptr<DesktopShell>, std::string> make_gtk_shell() {
  // The program name is the Wayland app id and the X11 class: the desktop
  // matches it with our .desktop file.
  g_set_prgname("com.brevanto.proxy");
  g_set_application_name("Brevanto");
  // The checking form returns false without a display, where gtk_init() would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("cannot open the display"));
  return std::make_unique<GtkShell>();
}

}  // namespace brevanto::platform
