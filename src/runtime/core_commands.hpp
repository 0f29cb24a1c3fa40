// What each proxy core kind is on the command line: its executable, the
// arguments that run it, check a configuration or print its version, how its
// version is read back, and the environment Xray needs. Pure functions.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/core_kind.hpp"

namespace brevanto::runtime {

// "sing-box", "xray", "mihomo": the executable's file name in a core folder.
std::string_view core_executable_name(CoreKind kind);
// "version", "-version", "-v": the one argument that prints the version.
std::string_view core_version_argument(CoreKind kind);
// "sing-box", "xray", "mihomo": the source name of the kind's core log files.
std::string_view core_log_source_name(CoreKind kind);

// The kind an executable path names by its stem, ASCII case ignored: exactly
// "xray" or "mihomo", anything else sing-box.
CoreKind core_kind_from_exe_stem(const std::filesystem::path& exe);

// Arguments (after argv[0]) that run a core on `config`.
std::vector<std::string> core_command_line(CoreKind kind, const std::filesystem::path& config);
// Arguments that make a core check `config` without running it.
std::vector<std::string> core_check_command_line(CoreKind kind, const std::filesystem::path& config);
// {"-d", home}: mihomo's home is the "mihomo" folder beside the configuration's
// folder, or the relative "mihomo" when the path has no such grandparent.
std::vector<std::string> mihomo_home_args(const std::filesystem::path& config);

// The version word of a core's version output: only the first non-empty line
// counts; without the kind's prefix, the first word there that begins with a
// digit.
std::optional<std::string> parse_core_version(CoreKind kind, std::string_view output);

// Environment pairs added for a core: Xray finds its geodata and certificates
// in `folder`; the other kinds need none.
std::vector<std::pair<std::string, std::string>> xray_environment(CoreKind kind, const std::filesystem::path& folder);

// The whole environment of a core that runs with rights (as root, or
// through the helper for an account): its HOME, USER and LOGNAME, a fixed
// PATH, and what the core kind needs (xray_environment); nothing of the
// caller's (LD_PRELOAD, LD_LIBRARY_PATH, PATH).
std::vector<std::pair<std::string, std::string>> fixed_core_environment(const std::string& home,
                                                                        const std::string& user, CoreKind kind,
                                                                        const std::filesystem::path& core_folder);

}  // namespace brevanto::runtime
