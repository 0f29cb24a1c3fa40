// What the window tests need of an X server: top-level windows by title,
// their pixels, the window manager's close request, and a stand-in tray host.
#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/xvfb.hpp"

namespace brevanto::testing {

struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // 0xRRGGBB, rows from the top
  std::size_t distinct_colors() const;
};

class XClient {
 public:
  using WindowId = unsigned long;

  static std::unique_ptr<XClient> open(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // A top-level window with this title and at least 200 pixels across
  // (tray icons and the toolkit's own small windows are not), mapped or not.
  std::optional<WindowId> find_window(std::string_view title);
  bool is_viewable(WindowId window);
  // The window's inner size in pixels: {width, height}.
  std::optional<std::pair<int, int>> size(WindowId window);
  std::optional<Screenshot> screenshot(WindowId window);
  // What a window manager sends when the user clicks the close button.
  bool request_close(WindowId window);

  // Gives `window` the keyboard focus, as a click on it would: no window
  // manager does it under Xvfb.
  bool focus(WindowId window);
  // Presses keys as the keyboard does, one chord after another, each like
  // "Tab", "shift+Tab", "ctrl+q", "Return" (X keysym names).
  void keys(std::initializer_list<std::string_view> chords);
  // Types `text` (printable ASCII) key by key.
  void type(std::string_view text);

  // Owns the XEmbed tray selection, as a panel with a tray would.
  bool act_as_tray_host();
  // Starts listening for minimise requests; call before the action that
  // should cause one.
  void listen_for_minimize_requests();
  // Whether `window` asked, within `timeout`, to be minimised.
  bool saw_minimize_request(WindowId window, std::chrono::milliseconds timeout);

 private:
  explicit XClient(void* display) : display_(display) {}
  void* display_;  // Display*
  unsigned long tray_owner_ = 0;
};

}  // namespace brevanto::testing
