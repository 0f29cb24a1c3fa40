// The desktop shell: the event loop on the main thread, the one main window
// and what its page may ask of it, the tray icon, native dialogs, the
// clipboard and the opener. The GTK shell shows a real window; the headless
// shell (no display, or --headless) has none and emulates the window for the
// page. The program picks one at start-up and talks to it only through this
// interface.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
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
  bool operator==(const LogicalSize&) const = default;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
};

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const RgbColor&) const = default;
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
  // The user's own quit from the window (Ctrl+Q), which closing is not
  // where closing keeps the program running.
  struct QuitRequested {};
  struct Focused {
    bool focused = false;
  };
  struct Resized {
    PhysicalSize size;  // the new inner size
  };
  struct ScaleFactorChanged {
    double scale_factor = 1.0;
  };
  std::variant<CloseRequested, QuitRequested, Focused, Resized, ScaleFactorChanged> what;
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

// What the main window shows: the program's own page from the bridge.
struct PageSource {
  std::string origin;  // http://127.0.0.1:<port>; nothing outside it is ever shown
  // Handed to the page by a script injected into the bridge's origin only,
  // never put in an address.
  std::string secret;
  std::filesystem::path data_dir;  // the webview's storage, kept across launches
  // A link the user followed out of the page; the window never shows it.
  std::function<void(std::string_view url)> on_external_link;
};

// How the main window is built. It is built hidden; showing is separate.
struct MainWindowSpec {
  std::string title;
  LogicalSize size;                         // inner size
  std::optional<LogicalSize> min_size;      // none: no minimum
  std::optional<LogicalPosition> position;  // outer top-left corner; none: centred
  bool dark = false;
  RgbColor background;  // behind the page until it paints
};

// A picture as PNG bytes, square.
struct IconPicture {
  unsigned size = 0;  // pixels
  std::span<const std::uint8_t> png;
};

struct TrayMenuEntry {
  enum class Kind { Item, Check, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;
  std::string label;
  bool checked = false;
  std::vector<TrayMenuEntry> children;  // a submenu's entries
};

struct TrayPicture {
  std::string name;  // stable per picture: tray hosts may cache by it
  std::span<const std::uint8_t> png;
  bool is_template = false;  // a single-colour silhouette the desktop may tint
};

struct TraySpec {
  std::string id;
  std::string tooltip;
  std::vector<TrayMenuEntry> menu;
  // Where the pictures are written for the tray host to read.
  std::filesystem::path picture_dir;
  std::function<void(std::string_view item_id)> on_item;  // a menu item was chosen; main thread
  std::function<void()> on_activate;                      // the icon itself was clicked; main thread
};

// The tray icon and its menu. Main thread only.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Whether some tray host shows the icon now. Without one, a hidden window
  // could not be brought back from the tray.
  virtual bool shown() = 0;
  // Fails when the picture cannot be decoded or written; the old one stays.
  virtual std::expected<void, std::string> set_picture(const TrayPicture& picture) = 0;
  virtual void set_label(std::string_view item_id, std::string_view label) = 0;
  // Sets a check item's mark without running its action.
  virtual void set_checked(std::string_view item_id, bool checked) = 0;
};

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
  // Whether open_file_dialog shows a dialog someone can answer. Without one
  // (no window) the page lets its own file input read the file instead.
  virtual bool has_file_dialog() { return true; }
  // Has the user's screen reader say `text`, politely (once it has said what
  // it is saying): what the page's status region says. The window's web view
  // passes no live region on to the accessibility bus, so the window says it
  // itself. Without a window nobody listens, and nothing is said.
  virtual std::expected<void, std::string> announce(std::string_view text) = 0;
};

class DesktopShell : public WindowOps {
 public:
  // Runs the event loop on the calling (main) thread until the program
  // exits, handing every run event to `on_run_event`; answers the exit status.
  virtual int run(std::function<void(RunEvent&)> on_run_event) = 0;
  // Runs `task` on the main thread, in posting order. Safe from any thread.
  // Tasks posted after the loop has ended are dropped.
  virtual void post(std::function<void()> task) = 0;
  // Whether the caller runs on the thread that runs (or will run) the loop.
  virtual bool is_main_thread() = 0;
  // Asks the loop to end with `status`; the run-event handler may prevent it.
  virtual void request_exit(int status) = 0;

  // The page every main window shows; set before the first one is built.
  virtual void set_page(PageSource page) = 0;

  // The main window. Only the main thread calls these; failures leave the
  // window as it was.
  virtual bool main_window_exists() = 0;
  // A number for the window now built, new for each build; 0 while none exists.
  virtual std::uint64_t main_window_id() = 0;
  // Builds the window, hidden. Fails when one exists or the toolkit refuses.
  virtual std::expected<void, std::string> build_main_window(const MainWindowSpec& options) = 0;
  // Destroys the window and its page, freeing the page's memory.
  virtual std::expected<void, std::string> destroy_main_window() = 0;
  // Shows the window, restores it when minimised and gives it the focus.
  virtual void show_main_window() = 0;
  virtual void hide_main_window() = 0;
  // Minimises the window, showing it minimised when it was hidden.
  virtual void minimize_main_window() = 0;
  virtual std::expected<void, std::string> set_window_theme(bool dark, RgbColor background) = 0;
  // The title bar's colour where the window draws its own title bar.
  virtual void set_caption_color(RgbColor color) = 0;
  virtual std::expected<PhysicalPosition, std::string> outer_position() = 0;
  virtual std::expected<double, std::string> scale_factor() = 0;
  virtual std::expected<std::vector<MonitorInfo>, std::string> monitors() = 0;
  virtual void move_main_window(LogicalPosition position) = 0;
  virtual void center_main_window() = 0;
  // The window's icon in several sizes; the desktop picks the one it needs.
  virtual void set_window_icons(std::span<const IconPicture> pictures) = 0;
  // Receives the main window's events on the main thread.
  virtual void set_window_event_handler(std::function<void(const WindowEvent&)> handler) = 0;

  // The tray icon; main thread. Fails where the shell has no tray at all.
  virtual std::expected<std::unique_ptr<TrayIcon>, std::string> create_tray(TraySpec options) = 0;
  // Puts text on the clipboard; main thread.
  virtual std::expected<void, std::string> set_clipboard_text(std::string_view text) = 0;

  // A blocking message box; call it off the main thread.
  virtual DialogAnswer show_message(const MessageDialog& dialog) = 0;
  // Opens a URL or a folder with the user's default application.
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
};

// The shell without a window: dialogs log and take their default answer, the
// opener only logs, there is no tray or clipboard, and the window is only a
// remembered state and geometry that the window operations act on.
std::unique_ptr<DesktopShell> make_headless_shell();

}  // namespace brevanto::platform
