// Debian's v2ray as a real core for tests: a small `xray` wrapper in a bin
// folder turns the Xray command lines the runtime issues into v2ray's own.
#pragma once
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/beast/core/detail/base64.hpp>
#include <nlohmann/json.hpp>

#include "support/core_run.hpp"

namespace brevanto::testing {

inline constexpr const char* k_v2ray = "/usr/bin/v2ray";
inline constexpr const char* k_v2ctl = "/usr/bin/v2ctl";

// The one user id the test servers and their nodes share.
inline constexpr const char* k_v2ray_user_id = "b831381d-6324-4d53-ad4f-8cda48b30811";

inline bool v2ray_available() { return std::filesystem::exists(k_v2ray); }

// The subscription line of a vmess node over plain TCP on 127.0.0.1:`port`
// with the shared user id, named `name`.
inline std::string vmess_tcp_link(const std::string& name, std::uint16_t port) {
  const nlohmann::json link = {{"v", "2"},  {"ps", name},     {"add", "127.0.0.1"}, {"port", std::to_string(port)},
                               {"id", k_v2ray_user_id}, {"aid", "0"}, {"net", "tcp"}, {"type", "none"}};
  const auto text = link.dump();
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(text.size()), '\0');
  out.resize(b64::encode(out.data(), text.data(), text.size()));
  return "vmess://" + out + "\n";
}

struct V2rayWrapperOptions {
  // v2ray 4.34 has no `mixed` inbound (Xray's SOCKS and HTTP on one port).
  // With this set, the wrapper runs a copy of the configuration in which each
  // `"protocol": "mixed"` reads `"protocol": "socks"`, and nothing else
  // changes: the port then serves SOCKS only. While a file `mixed-inbound-as`
  // beside the wrapper holds `http`, the runs it starts read it as `http`
  // instead, so that a test can reach the port's HTTP side too.
  bool mixed_inbound_as_socks = false;
  // The roots v2ray (a Go program, reading SSL_CERT_FILE) trusts, set by the
  // wrapper itself: a core run with root's rights gets a fixed environment,
  // nothing of the program's.
  std::optional<std::filesystem::path> trusted_roots;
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
  if (options.trusted_roots) out << "SSL_CERT_FILE='" << options.trusted_roots->string() << "'\nexport SSL_CERT_FILE\n";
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

// One v2ray server on 127.0.0.1: its inbound on a port of its own, its way
// out straight to this machine, its access log on standard output.
struct V2rayServer {
  std::string name;
  std::uint16_t port = 0;
  std::unique_ptr<CoreRun> run;

  // Every line it wrote: a connection it cannot read leaves one too.
  std::size_t lines() const { return run->out().size() + run->err().size(); }

  // Connections it logged to `destination` ("127.0.0.1:<port>", "name:<port>").
  std::size_t carried(const std::string& destination) const {
    std::size_t n = 0;
    // The HTTP inbound logs a CONNECT's destination without its network
    // ("accepted //127.0.0.1:80"), the others with it ("accepted tcp:…").
    for (const auto& line : run->out())
      if (line.find("accepted tcp:" + destination) != std::string::npos ||
          line.find("accepted //" + destination) != std::string::npos)
        ++n;
    return n;
  }
};

// Starts server `name` on a free port with `inbound` (its "listen" and "port"
// are set here), its configuration written into `dir`. `top` adds sections of
// the server's own (its "dns"), `freedom` the settings of its way out. Check
// `run->started()`, then wait for the port.
inline V2rayServer start_v2ray_server(platform::ProcessLauncher& launcher, const std::filesystem::path& dir,
                                      std::string name, nlohmann::json inbound,
                                      nlohmann::json top = nlohmann::json::object(),
                                      nlohmann::json freedom = nlohmann::json::object()) {
  V2rayServer s{.name = std::move(name), .port = free_port()};
  inbound["listen"] = "127.0.0.1";
  inbound["port"] = s.port;
  top["log"] = {{"loglevel", "warning"}};
  top["inbounds"] = nlohmann::json::array({std::move(inbound)});
  top["outbounds"] = nlohmann::json::array({{{"protocol", "freedom"}, {"settings", std::move(freedom)}}});
  const auto config = dir / ("server-" + s.name + ".json");
  std::ofstream(config) << top;
  s.run = std::make_unique<CoreRun>(launcher, platform::SpawnRequest{.exe = k_v2ray, .args = {"-config", config.string()}});
  return s;
}

// Writes `dir`/geoip.dat and `dir`/geosite.dat in the format v2ray and Xray
// read (protobuf lists of categories), holding the categories the program's
// documents name: geoip PRIVATE and CN, geosite CN and GEOLOCATION-!CN. A few
// entries each, enough to load, not to route the world; `more_cn` adds
// single IPv4 addresses to CN.
inline void write_v2ray_geodata(const std::filesystem::path& dir,
                                const std::vector<std::array<unsigned char, 4>>& more_cn = {}) {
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
      << field(1, field(1, "CN") + cidr({1, 0, 1, 0}, 24) + [&] {
           std::string extra;
           for (const auto& a : more_cn) extra += cidr({a[0], a[1], a[2], a[3]}, 32);
           return extra;
         }());
  std::ofstream(dir / "geosite.dat", std::ios::binary)
      << field(1, field(1, "CN") + domain("cn")) << field(1, field(1, "GEOLOCATION-!CN") + domain("example.com"));
}

}  // namespace brevanto::testing
