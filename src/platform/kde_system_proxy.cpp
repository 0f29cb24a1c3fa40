// KDE Plasma's proxy setting: the [Proxy Settings] group of kioslaverc, as
// KIO reads it. Plasma 5 and 6 share the file and its keys.
#include <gio/gio.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/port_text.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_group = "[Proxy Settings]";
// ProxyType values: none, manual, a script URL, discovery (WPAD), environment.
constexpr int k_type_none = 0;
constexpr int k_type_manual = 1;
constexpr int k_type_script = 2;
constexpr int k_type_discovery = 3;

// KIO writes "http://host port"; hand-edited files often say "host:port".
ProxyEndpoint parse_endpoint(std::string_view value) {
  // Tries the forms in turn: a space, then a bracketed address, then a lone colon; text that fits
  // none is all host.
  ProxyEndpoint endpoint;
  if (const auto scheme = value.find("://"); scheme != std::string_view::npos) value.remove_prefix(scheme + 3);
  while (!value.empty() && value.back() == '/') value.remove_suffix(1);
  std::string_view host = value, port;
  if (const auto space = value.rfind(' '); space != std::string_view::npos) {
    host = trim_ascii(value.substr(0, space));
    port = trim_ascii(value.substr(space + 1));
  } else if (value.starts_with('[')) {
    // For [::1]:8080 the bracket closes at index 4, so the host is [::1] and the port is what
    // follows the colon at index 5. The brackets come off below.
    const auto close = value.find(']');
    host = value.substr(0, close == std::string_view::npos ? value.size() : close + 1);
    if (close != std::string_view::npos && value.substr(close + 1).starts_with(':')) port = value.substr(close + 2);
  } else if (const auto colon = value.find(':'); colon != std::string_view::npos && colon == value.rfind(':')) {
    // Only a single colon counts as a port separator; a bare IPv6 address such as ::1 has several
    // and stays whole as the host.
    host = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  // The whole text must be a number up to 65535. An empty port, 80x or 70000 leaves endpoint.port
  // at its default, while the host is still kept.
  if (parsed.ec == std::errc{} && parsed.ptr == port.data() + port.size() && number <= 65535) {
    endpoint.port = static_cast<std::uint16_t>(number);
  }
  endpoint.host = std::string(host);
  return endpoint;
}

std::string endpoint_text(std::string_view scheme, const ProxyEndpoint& endpoint) {
  // No host gives an empty value, so write() blanks the key instead of storing a scheme and port
  // alone.
  if (endpoint.host.empty()) return {};
  std::string text(scheme);
  text += "://";
  text += bracketed_host(endpoint.host);
  text += " " + std::to_string(endpoint.port);
  return text;
}

std::vector<std::string> split_list(std::string_view value) { return split_trimmed(value, ","); }

std::string join_list(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item;
  }
  return out;
}

void send_reconfigure_signal() {
  // Only an existing session bus: GIO would otherwise try to launch one.
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                g_variant_new("(s)", ""), nullptr);
  // Emitting only queues the message; without the flush a program that exits soon could end before
  // it is sent.
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

class KdeSystemProxy final : public SystemProxy {
 public:
  // An empty notify falls back to the real D-Bus signal, so notify_ can be called without a check.
  KdeSystemProxy(fs::path config_dir, KioNotify notify)
      : file_(std::move(config_dir) / "kioslaverc"), notify_(notify ? std::move(notify) : send_reconfigure_signal) {}

  // SystemProxy
  std::expected<ProxySetting, std::string> read() override {
    auto lines = load();
    if (!lines) return std::unexpected(lines.error());
    ProxySetting setting;
    int type = k_type_none;
    bool in_group = false;
    for (const auto& line : *lines) {
      if (const auto group = key_file_group(line)) {
        in_group = *group == k_group;
        continue;
      }
      if (!in_group) continue;
      const auto key = key_file_key(line);
      if (!key) continue;
      const auto value = key_file_entry_value(line);
      if (*key == "ProxyType") {
        std::from_chars(value.data(), value.data() + value.size(), type);
      } else if (*key == "httpProxy") {
        setting.http = parse_endpoint(value);
      } else if (*key == "httpsProxy") {
        setting.https = parse_endpoint(value);
      } else if (*key == "socksProxy") {
        setting.socks = parse_endpoint(value);
      } else if (*key == "NoProxyFor") {
        setting.bypass = split_list(value);
      } else if (*key == "Proxy Config Script") {
        setting.autoconfig_url = std::string(value);
      }
    }
    // A type outside 1 to 3 sets neither flag, so it reads as no proxy.
    setting.enabled = type == k_type_manual;
    setting.automatic = type == k_type_script || type == k_type_discovery;
    // A script URL may linger in the file under discovery. It is dropped because write() tells the
    // two automatic modes apart by this field alone: left in, writing the setting back would turn
    // type 3 into 2.
    if (type == k_type_discovery) setting.autoconfig_url.clear();
    return setting;
  }

  std::expected<void, std::string> write(const ProxySetting& setting) override {
    auto lines = load();
    if (!lines) return std::unexpected(lines.error());
    // enabled outranks automatic. With enabled false and automatic true, an empty URL gives 3 and
    // any other gives 2.
    const int type = setting.enabled     ? k_type_manual
                     : !setting.automatic ? k_type_none
                     : setting.autoconfig_url.empty() ? k_type_discovery
                                                      : k_type_script;
    // All six keys are written whatever the type. The order here is the order in which edit() adds
    // missing ones.
    const std::array<std::pair<std::string_view, std::string>, 6> values{{
        {"ProxyType", std::to_string(type)},
        {"httpProxy", endpoint_text("http", setting.http)},
        {"httpsProxy", endpoint_text("http", setting.https)},
        {"socksProxy", endpoint_text("socks", setting.socks)},
        {"NoProxyFor", join_list(setting.bypass)},
        {"Proxy Config Script", setting.autoconfig_url},
    }};
    auto edited = edit(*lines, values);
    if (auto written = write_file_atomic(file_, edited); !written) {
      return std::unexpected("system proxy: write " + file_.string() + ": " + written.error());
    }
    // Only after the file is in place, as the signal makes KIO read it again.
    notify_();
    return {};
  }

 private:
  std::expected<std::vector<std::string>, std::string> load() const {
    std::error_code ec;
    // A missing file counts as empty, so read() yields the defaults and write() starts from
    // nothing; one that exists but cannot be read is an error, or write() would replace its other
    // groups with our keys alone.
    if (!fs::exists(file_, ec)) return std::vector<std::string>{};
    auto text = read_file_limited(file_, 16 * 1024 * 1024);
    if (!text) return std::unexpected("system proxy: read " + file_.string() + ": " + text.error());
    std::vector<std::string> lines;
    for (const auto line : key_file_lines(*text)) lines.emplace_back(line);
    return lines;
  }

  // Our keys are replaced where they stand in the group (later copies of a
  // key dropped) and added at its end when missing; every other line of the
  // file stays as it was.
  template <std::size_t N>
  static std::string edit(const std::vector<std::string>& lines,
                          const std::array<std::pair<std::string_view, std::string>, N>& values) {
    std::vector<std::string> out;
    // Shared by all groups of this name, so each key is written once even if the group occurs
    // twice.
    std::array<bool, N> done{};
    bool in_group = false, group_seen = false;
    auto flush_missing = [&](std::vector<std::string>& into) {
      // Before the blank lines that end the group.
      auto at = into.end();
      while (at != into.begin() && trim_ascii(*(at - 1)).empty()) --at;
      std::vector<std::string> add;
      for (std::size_t i = 0; i < N; ++i) {
        if (!done[i]) add.push_back(std::string(values[i].first) + "=" + values[i].second);
        done[i] = true;
      }
      into.insert(at, add.begin(), add.end());
    };
    for (const auto& line : lines) {
      if (const auto group = key_file_group(line)) {
        // The group ends where the next header starts, so its missing keys go in before that
        // header is copied. For a group holding ProxyType, a blank line and then another header,
        // the other five keys land between ProxyType and the blank line.
        if (in_group) flush_missing(out);
        in_group = *group == k_group;
        group_seen = group_seen || in_group;
        out.push_back(line);
        continue;
      }
      if (in_group) {
        if (const auto key = key_file_key(line)) {
          auto it = std::find_if(values.begin(), values.end(), [&](const auto& v) { return v.first == *key; });
          if (it != values.end()) {
            const auto i = static_cast<std::size_t>(it - values.begin());
            if (!done[i]) out.push_back(std::string(it->first) + "=" + it->second);
            done[i] = true;
            continue;
          }
        }
      }
      out.push_back(line);
    }
    // A group that runs to the end of the file has no header after it to trigger this.
    if (in_group) flush_missing(out);
    if (!group_seen) {
      while (!out.empty() && trim_ascii(out.back()).empty()) out.pop_back();
      // One blank line sets the new group off from the text above; an empty file gets none and
      // starts with the header.
      if (!out.empty()) out.emplace_back();
      out.emplace_back(k_group);
      flush_missing(out);
    }
    std::string text;
    for (const auto& line : out) text += line + "\n";
    return text;
  }

  fs::path file_;
  KioNotify notify_;
};

}  // namespace

std::unique_ptr<SystemProxy> make_kde_system_proxy(fs::path config_dir, KioNotify notify) {
  return std::make_unique<KdeSystemProxy>(std::move(config_dir), std::move(notify));
}

}  // namespace brevanto::platform
