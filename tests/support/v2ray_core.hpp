// Debian's v2ray as a real core for tests: a small `xray` wrapper in a bin
// folder turns the Xray command lines the runtime issues into v2ray's own.
#pragma once
#include <filesystem>
#include <fstream>

namespace brevanto::testing {

inline constexpr const char* k_v2ray = "/usr/bin/v2ray";
inline constexpr const char* k_v2ctl = "/usr/bin/v2ctl";

inline bool v2ray_available() { return std::filesystem::exists(k_v2ray); }

struct V2rayWrapperOptions {
  // v2ray 4.34 has no `mixed` inbound (Xray's SOCKS and HTTP on one port).
  // With this set, the wrapper runs a copy of the configuration in which each
  // `"protocol": "mixed"` reads `"protocol": "socks"`, and nothing else
  // changes: the port then serves SOCKS only. While a file `mixed-inbound-as`
  // beside the wrapper holds `http`, the runs it starts read it as `http`
  // instead, so that a test can reach the port's HTTP side too.
  bool mixed_inbound_as_socks = false;
};

// Writes `bin`/xray: `-version` | `run -test -c C` | `run -c C` become
// `v2ray -version` | `v2ray -test -config C` | `v2ray -config C`.
inline std::filesystem::path make_v2ray_xray_wrapper(const std::filesystem::path& bin,
                                                     V2rayWrapperOptions options = {}) {
  std::filesystem::create_directories(bin);
  const auto path = bin / "xray";
  std::ofstream out(path);
  out << "#!/bin/sh\n"
         "case \"$1\" in\n"
         "  -version|version) exec " << k_v2ray << " -version ;;\n"
         "  run) shift ;;\n"
         "  *) echo \"xray wrapper: unknown command line\" >&2; exit 2 ;;\n"
         "esac\n"
         "test=\"\"\n"
         "if [ \"$1\" = \"-test\" ]; then test=\"-test\"; shift; fi\n"
         "[ \"$1\" = \"-c\" ] || { echo \"xray wrapper: -c expected\" >&2; exit 2; }\n"
         "config=\"$2\"\n"
         // Xray reads its geodata where XRAY_LOCATION_ASSET says, else beside
         // itself; v2ray has a variable of its own for that.
         "V2RAY_LOCATION_ASSET=\"${XRAY_LOCATION_ASSET:-$(dirname \"$0\")}\"\n"
         "export V2RAY_LOCATION_ASSET\n";
  if (options.mixed_inbound_as_socks)
    out << "as=socks\n"
           "[ \"$(cat \"$(dirname \"$0\")/mixed-inbound-as\" 2>/dev/null)\" = http ] && as=http\n"
           "copy=\"$(dirname \"$0\")/$(basename \"$config\").v2ray\"\n"
           "sed -E 's/\"protocol\"[[:space:]]*:[[:space:]]*\"mixed\"/\"protocol\": \"'\"$as\"'\"/g' \"$config\" > \"$copy\" "
           "|| exit 2\n"
           "config=\"$copy\"\n";
  out << "exec " << k_v2ray << " $test -config \"$config\"\n";
  out.close();
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
  return path;
}

// Writes `dir`/geoip.dat and `dir`/geosite.dat in the format v2ray and Xray
// read (protobuf lists of categories), holding the categories the program's
// documents name: geoip PRIVATE and CN, geosite CN and GEOLOCATION-!CN. A few
// entries each, enough to load, not to route the world.
inline void write_v2ray_geodata(const std::filesystem::path& dir) {
  const auto field = [](int number, const std::string& bytes) {
    std::string out(1, static_cast<char>(number << 3 | 2));
    for (auto n = bytes.size(); ; n >>= 7) {
      out += static_cast<char>((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
      if (n <= 0x7f) break;
    }
    return out + bytes;
  };
  const auto varint_field = [](int number, unsigned value) {
    return std::string{static_cast<char>(number << 3), static_cast<char>(value)};
  };
  const auto cidr = [&](std::initializer_list<unsigned char> ip, unsigned prefix) {
    return field(2, field(1, std::string(ip.begin(), ip.end())) + varint_field(2, prefix));
  };
  const auto domain = [&](const std::string& value) { return field(2, varint_field(1, 2) + field(2, value)); };
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "geoip.dat", std::ios::binary)
      << field(1, field(1, "PRIVATE") + cidr({10, 0, 0, 0}, 8) + cidr({172, 16, 0, 0}, 12) +
                      cidr({192, 168, 0, 0}, 16) + cidr({127, 0, 0, 0}, 8))
      << field(1, field(1, "CN") + cidr({1, 0, 1, 0}, 24));
  std::ofstream(dir / "geosite.dat", std::ios::binary)
      << field(1, field(1, "CN") + domain("cn")) << field(1, field(1, "GEOLOCATION-!CN") + domain("example.com"));
}

}  // namespace brevanto::testing
