// Debian's v2ray as a real core for tests: a small `xray` wrapper in a bin
// folder turns the Xray command lines the runtime issues into v2ray's own.
#pragma once
#include <filesystem>
#include <fstream>

namespace brevanto::testing {

inline constexpr const char* k_v2ray = "/usr/bin/v2ray";

inline bool v2ray_available() { return std::filesystem::exists(k_v2ray); }

// Writes `bin`/xray: `-version` | `run -test -c C` | `run -c C` become
// `v2ray -version` | `v2ray -test -config C` | `v2ray -config C`.
inline std::filesystem::path make_v2ray_xray_wrapper(const std::filesystem::path& bin) {
  std::filesystem::create_directories(bin);
  const auto path = bin / "xray";
  std::ofstream(path) << "#!/bin/sh\n"
                         "case \"$1\" in\n"
                         "  -version|version) exec " << k_v2ray << " -version ;;\n"
                         "  run) shift ;;\n"
                         "  *) echo \"xray wrapper: unknown command line\" >&2; exit 2 ;;\n"
                         "esac\n"
                         "test=\"\"\n"
                         "if [ \"$1\" = \"-test\" ]; then test=\"-test\"; shift; fi\n"
                         "[ \"$1\" = \"-c\" ] || { echo \"xray wrapper: -c expected\" >&2; exit 2; }\n"
                         "exec " << k_v2ray << " $test -config \"$2\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

}  // namespace brevanto::testing
