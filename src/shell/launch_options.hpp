// The program's command line, as the desktop application reads it.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brevanto::shell {

struct LaunchOptions {
  bool headless = false;                      // --headless: no window, the page's address on stdout
  std::optional<std::uint16_t> bridge_port;  // --bridge-port N: the bridge's port for this run
  bool help = false;                         // --help, -h: the usage, nothing else
  bool version = false;                      // --version, -v: the version, nothing else
  std::vector<std::string> args;             // every argument after the program path, as given
};

// Reads the options; the error names the bad one. An argument that begins
// with "-" and is no option is an error; every other argument (a deep link)
// is left to the deep-link service.
std::expected<LaunchOptions, std::string> parse_launch_options(std::span<const std::string> args);

// Whether a desktop is there to show a window on.
bool display_available();

}  // namespace brevanto::shell
