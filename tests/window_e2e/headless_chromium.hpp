// Chromium without a window, driven over its DevTools protocol on a pipe:
// one tab of a page, scripts run in it, and what the browser's accessibility
// tree says of it, to set beside what the desktop window tells a screen
// reader of the same page.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "screen_reader.hpp"

namespace brevanto::testing {

class HeadlessChromium {
 public:
  // Nothing when the browser does not start (Debian package chromium, or the
  // one BREVANTO_CHROMIUM names). Its profile and home lie in `profile`.
  static std::unique_ptr<HeadlessChromium> start(const std::filesystem::path& profile);
  ~HeadlessChromium();  // closes the browser
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  // Opens `url` in a tab whose viewport is `width` × `height` CSS pixels and
  // waits until it has loaded.
  bool open(const std::string& url, int width, int height);
  // The value of a script expression evaluated in the page (a promise is
  // awaited), as JSON text; nothing when it threw or got no answer.
  std::optional<std::string> evaluate(const std::string& expression);
  // The page's accessibility tree without the nodes it ignores; roles as
  // Chromium names them ("button", "heading", "navigation").
  std::vector<AccessibleNode> tree();

 private:
  HeadlessChromium(pid_t pid, int to_browser, int from_browser)
      : pid_(pid), to_browser_(to_browser), from_browser_(from_browser) {}
  // Sends one command and answers its result as JSON text; nothing on an
  // error answer or none within `timeout`.
  std::optional<std::string> call(const std::string& method, const std::string& params_json,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

  pid_t pid_;
  int to_browser_;
  int from_browser_;
  std::string pending_;  // read and not yet taken: messages end in a NUL byte
  int next_id_ = 0;
  std::string session_;  // the tab's session; empty before open
};

}  // namespace brevanto::testing
