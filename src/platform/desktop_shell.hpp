// The desktop shell: the event loop on the main thread, the one main window
// and what its page may ask of it, native dialogs and the opener. The GTK
// shell shows a real window; the headless shell (no display, or --headless)
// has none and emulates the window for the page. The program picks one at
// start-up and talks to it only through this interface.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevanto::platform {

// What the event loop tells the program about its own end.
struct RunEvent {
  enum class Kind { ExitRequested, Exit };
  Kind kind = Kind::ExitRequested;
  std::optional<int> exit_code;  // ExitRequested: the status asked for
  bool prevent_exit = false;     // ExitRequested: the handler sets it to keep running
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0;
  double height = 0;
};

struct MonitorInfo {
  std::string name;
  std::int32_t x = 0;  // physical pixels of the monitor's top-left corner
  std::int32_t y = 0;
  PhysicalSize size;
  double scale_factor = 1.0;
};

// Events of the main window, delivered on the main thread.
struct WindowEvent {
  struct CloseRequested {};
  struct Focused {
    bool focused = false;
  };
  struct Resized {
    PhysicalSize size;  // the new inner size
  };
  struct ScaleFactorChanged {
    double scale_factor = 1.0;
  };
  std::variant<CloseRequested, Focused, Resized, ScaleFactorChanged> what;
};

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  std::optional<std::string> ok_label;      // none: the system's own label
  std::optional<std::string> cancel_label;  // none: no cancel button
};

enum class DialogAnswer { Ok, Cancel };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  bool directory = false;
};

// What the page may do with its own window. Every operation may be called
// from any thread; the shell carries it out on the main thread.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual std::expected<bool, std::string> is_maximized() = 0;
  virtual std::expected<PhysicalSize, std::string> inner_size() = 0;
  virtual std::expected<std::optional<MonitorInfo>, std::string> current_monitor() = 0;
  virtual std::expected<void, std::string> set_size(LogicalSize size) = 0;
  virtual std::expected<void, std::string> set_min_size(std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, std::string> set_max_size(std::optional<LogicalSize> size) = 0;
  virtual std::expected<void, std::string> set_resizable(bool resizable) = 0;
  // The chosen paths, or nothing when the user cancelled.
  virtual std::optional<std::vector<std::string>> open_file_dialog(const OpenFileDialog& dialog) = 0;
};

class DesktopShell : public WindowOps {
 public:
  // Runs the event loop on the calling (main) thread until the program
  // exits, handing every run event to `on_run_event`; answers the exit status.
  virtual int run(std::function<void(RunEvent&)> on_run_event) = 0;
  // Runs `task` on the main thread, in posting order. Safe from any thread.
  virtual void post(std::function<void()> task) = 0;
  // Asks the loop to end with `status`; the run-event handler may prevent it.
  virtual void request_exit(int status) = 0;

  // The main window. Only the main thread calls these.
  virtual bool main_window_exists() = 0;
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Receives the main window's events on the main thread.
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;

  // A blocking message box; call it off the main thread.
  virtual DialogAnswer show_message(const MessageDialog& dialog) = 0;
  // Opens a URL or a folder with the user's default application.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
};

// The shell without a window: dialogs log and take their default answer, the
// opener only logs, and the window operations act on a remembered size.
std::unique_ptr<DesktopShell> make_headless_shell();

}  // namespace brevanto::platform
