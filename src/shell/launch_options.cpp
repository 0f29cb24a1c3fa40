/*
 * Reads the arguments in one pass from left to right, stopping at the first bad one, and tests the
 * environment for a display.
 */
#include "shell/launch_options.hpp"

#include <charconv>
#include <cstdlib>

namespace brevanto::shell {

std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args) {
  LaunchOptions out;
  out.args.assign(args.begin(), args.end());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--headless") {
      out.headless = true;
    } else if (args[i] == "--bridge-port") {
      if (i + 1 >= args.size()) return std::unexpected(std::string("--bridge-port needs a port number"));
      const std::string& v = args[++i];
      unsigned port = 0;
      auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
      // Text after the digits is refused: "80x" parses as 80 but leaves end short. The range check
      // keeps the cast from wrapping, as 65536 would become 0.
      if (ec != std::errc() || end != v.data() + v.size() || port == 0 || port > 65535) {
        return std::unexpected("--bridge-port: not a port number: " + v);
      }
      out.bridge_port = static_cast<std::uint16_t>(port);
    } else if (args[i] == "--help" || args[i] == "-h") {
      out.help = true;
    } else if (args[i] == "--version" || args[i] == "-v") {
      out.version = true;
    } else if (args[i].size() > 1 && args[i].front() == '-') {
      // A lone "-" or an empty argument is no error and stays only in args.
      return std::unexpected("unknown option: " + args[i]);
    }
  }
  return out;
}

bool display_available() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
    const char* v = std::getenv(name);
    // A variable set to an empty string counts as unset.
    if (v && *v) return true;
  }
  return false;
}

}  // namespace brevanto::shell
