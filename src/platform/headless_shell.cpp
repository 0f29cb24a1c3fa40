// The headless desktop shell: an event loop over a task queue, and a window
// that exists only as a remembered geometry so the page's window operations
// behave as they would on a real one.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include "log/app_log.hpp"
#include "platform/desktop_shell.hpp"

namespace brevanto::platform {
namespace {

// The one screen the monitor queries answer with. Since scale_factor() is also 1.0, logical and
// physical units coincide and the class converts between them by plain casts.
const MonitorInfo k_monitor{"headless", 0, 0, {1920, 1080}, 1.0};

// mutex_ guards both queues, the window state and the event handler, and is not held while a task
// or callback runs: it is not recursive, so a callback that called post() or a window method would
// deadlock.
class HeadlessShell final : public DesktopShell {
 public:
  // DesktopShell
  int run(std::function<void(RunEvent&)> on_run_event) override {
    // The thread that enters the loop becomes the main one; until then is_main_thread() goes by
    // the thread that built the shell.
    main_thread_.store(std::this_thread::get_id());
    int status = 0;
    while (true) {
      std::function<void()> task;
      std::optional<int> exit_request;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return !tasks_.empty() || !exit_requests_.empty(); });
        // Tasks go first: an exit request is taken only when the task queue is empty. With task A,
        // an exit request and then task B queued, A and B both run before the exit is considered,
        // and tasks that keep posting others put it off.
        if (!tasks_.empty()) {
          task = std::move(tasks_.front());
          tasks_.pop_front();
        } else {
          exit_request = exit_requests_.front();
          exit_requests_.pop_front();
        }
      }
      if (task) {
        task();
        continue;
      }
      // The handler gets the event by reference and may set prevent_exit. A refused request is
      // already off the queue, so the loop goes back to waiting and the next request_exit() asks
      // again.
      RunEvent event{RunEvent::Kind::ExitRequested, exit_request, false};
      on_run_event(event);
      if (!event.prevent_exit) {
        status = *exit_request;
        break;
      }
    }
    // Sent once, after an exit was accepted, with that request's status. Tasks posted while the
    // handler was deciding are not run by this loop.
    RunEvent exit{RunEvent::Kind::Exit, status, false};
    on_run_event(exit);
    return status;
  }

  void post(std::function<void()> task) override {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  bool is_main_thread() override { return main_thread_.load() == std::this_thread::get_id(); }

  void request_exit(int status) override {
    {
      std::lock_guard lock(mutex_);
      exit_requests_.push_back(status);
    }
    wake_.notify_one();
  }

  void set_page(PageSource) override {}

  bool main_window_exists() override {
    std::lock_guard lock(mutex_);
    return window_id_ != 0;
  }

  std::uint64_t main_window_id() override {
    std::lock_guard lock(mutex_);
    return window_id_;
  }

  std::expected<void, std::string> build_main_window(const MainWindowSpec& options) override {
    std::lock_guard lock(mutex_);
    if (window_id_ != 0) return std::unexpected(std::string("the main window exists"));
    // Ids are counted up and not reused: the first window is 1, and one built after
    // destroy_main_window() is 2, so an id kept from the old window cannot match the new one.
    window_id_ = ++windows_built_;
    size_ = options.size;
    min_ = options.min_size;
    position_ = options.position.value_or(LogicalPosition{});
    return {};
  }

  std::expected<void, std::string> destroy_main_window() override {
    std::lock_guard lock(mutex_);
    // Size and position linger until the next build overwrites them. Destroying with no window
    // succeeds too.
    window_id_ = 0;
    return {};
  }

  void show_main_window() override {}
  void hide_main_window() override {}
  void minimize_main_window() override {}
  std::expected<void, std::string> set_window_theme(bool, RgbColor) override { return {}; }
  void set_caption_color(RgbColor) override {}

  std::expected<PhysicalPosition, std::string> outer_position() override {
    std::lock_guard lock(mutex_);
    return PhysicalPosition{static_cast<std::int32_t>(position_.x), static_cast<std::int32_t>(position_.y)};
  }

  std::expected<double, std::string> scale_factor() override { return 1.0; }

  std::expected<std::vector<MonitorInfo>, std::string> monitors() override {
    return std::vector<MonitorInfo>{k_monitor};
  }

  void move_main_window(LogicalPosition position) override {
    std::lock_guard lock(mutex_);
    position_ = position;
  }

  void center_main_window() override {
    std::lock_guard lock(mutex_);
    // A 960 by 720 window lands at (1920 - 960) / 2 = 480 and (1080 - 720) / 2 = 180.
    position_ = {(k_monitor.size.width - size_.width) / 2, (k_monitor.size.height - size_.height) / 2};
  }

  void set_window_icons(std::span<const IconPicture>) override {}

  std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(TraySpec) override {
    return std::unexpected(std::string("no tray without a display"));
  }

  std::expected<void, std::string> set_clipboard_text(std::string_view) override {
    return std::unexpected(std::string("no clipboard without a display"));
  }

  void set_window_event_handler(std::function<void(const WindowEvent&)> handler) override {
    std::lock_guard lock(mutex_);
    window_events_ = std::move(handler);
  }

  DialogAnswer show_message(const MessageDialog& dialog) override {
    // Nobody can answer: say what the dialog says where a user or a script
    // can read it, and take the default button.
    std::fprintf(stderr, "[brevanto] %s\n%s\n", dialog.title.c_str(), dialog.message.c_str());
    std::fflush(stderr);
    append_app_log(LogLevel::Warn, "dialog", "headless: " + dialog.title + " answered with its default button");
    return DialogAnswer::Ok;
  }

  std::expected<void, std::string> open_url(std::string_view url) override {
    append_app_log(LogLevel::Info, "opener", "headless: not opening " + std::string(url));
    return {};
  }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    append_app_log(LogLevel::Info, "opener", "headless: not opening " + path.string());
    return {};
  }

  // WindowOps
  std::expected<bool, std::string> is_maximized() override { return false; }

  std::expected<PhysicalSize, std::string> inner_size() override {
    std::lock_guard lock(mutex_);
    return PhysicalSize{static_cast<std::uint32_t>(size_.width), static_cast<std::uint32_t>(size_.height)};
  }

  std::expected<std::optional<MonitorInfo>, std::string> current_monitor() override { return k_monitor; }

  std::expected<void, std::string> set_size(LogicalSize size) override {
    // Written as a negated comparison so that a NaN, for which "greater than 0" is false, is
    // refused along with zero and negative sizes.
    if (!(size.width > 0) || !(size.height > 0)) return std::unexpected(std::string("size must be positive"));
    std::unique_lock lock(mutex_);
    // Taken before the assignment so that the clamped result is compared with the old size: asking
    // for 100 by 100 at a minimum of 400 by 300, when the window already has that size, reports
    // nothing.
    const LogicalSize before = size_;
    size_ = size;
    return clamp_and_notify(lock, before);
  }

  std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) override {
    std::unique_lock lock(mutex_);
    min_ = size;
    // size_ is passed by value, so the callee still has the size from before clamping. Raising the
    // minimum to 1000 by 800 on a 960 by 720 window with no maximum grows it and reports 1000 by
    // 800.
    return clamp_and_notify(lock, size_);
  }

  std::expected<void, std::string> set_max_size(std::optional<LogicalSize> size) override {
    std::unique_lock lock(mutex_);
    max_ = size;
    return clamp_and_notify(lock, size_);
  }

  std::expected<void, std::string> set_resizable(bool) override { return {}; }

  std::optional<std::vector<std::string>> open_file_dialog(const OpenFileDialog& dialog) override {
    append_app_log(LogLevel::Info, "dialog", "headless: file dialog \"" + dialog.title + "\" cancelled");
    return std::nullopt;
  }

  bool has_file_dialog() override { return false; }

  // A browser that shows the page speaks its status region itself.
  std::expected<void, std::string> announce(std::string_view) override { return {}; }

 private:
  // Keeps the size within the limits and reports it when it differs from
  // `before`, the size the window had before the call.
  std::expected<void, std::string> clamp_and_notify(std::unique_lock<std::mutex>& lock, LogicalSize before) {
    if (min_) {
      size_.width = std::max(size_.width, min_->width);
      size_.height = std::max(size_.height, min_->height);
    }
    // The maximum is applied last and so wins a conflict: minimum 800 and maximum 600 give 600.
    if (max_) {
      size_.width = std::min(size_.width, max_->width);
      size_.height = std::min(size_.height, max_->height);
    }
    // Copied under the lock, as set_window_event_handler() may replace it from another thread; the
    // posted task carries this copy and the size as it is now.
    auto handler = window_events_;
    const bool changed = before.width != size_.width || before.height != size_.height;
    const PhysicalSize now{static_cast<std::uint32_t>(size_.width), static_cast<std::uint32_t>(size_.height)};
    // post() locks the same mutex, so it must be released first.
    lock.unlock();
    // A real window reports each change of its size through its event; so
    // does this one, on the main thread like the real one.
    if (handler && changed) post([handler, now] { handler(WindowEvent{WindowEvent::Resized{now}}); });
    return {};
  }

  // Atomic because is_main_thread() reads it without taking mutex_.
  std::atomic<std::thread::id> main_thread_{std::this_thread::get_id()};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::deque<int> exit_requests_;
  std::function<void(const WindowEvent&)> window_events_;
  std::uint64_t window_id_ = 0;  // 0: no window
  std::uint64_t windows_built_ = 0;
  LogicalSize size_{960, 720};
  LogicalPosition position_;
  std::optional<LogicalSize> min_;
  std::optional<LogicalSize> max_;
};

}  // namespace

std::unique_ptr<DesktopShell> make_headless_shell() { return std::make_unique<HeadlessShell>(); }

}  // namespace brevanto::platform
