// A proxy setting kept in a plain file, one "<key> <value>" line each:
//   mode manual|auto|none
//   http|https|socks <host> <port>
//   bypass <pattern>,<pattern>…
//   autoconfig <url>
//   fail-write <text>        (makes every write fail with that text)
#include <charconv>

#include "base/file_io.hpp"
#include "platform/system_proxy.hpp"

namespace brevanto::platform {
namespace {

namespace fs = std::filesystem;

std::pair<std::string_view, std::string_view> split_first(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

ProxyEndpoint parse_file_endpoint(std::string_view value) {
  auto [host, port] = split_first(value);
  ProxyEndpoint endpoint{std::string(host), 0};
  unsigned number = 0;
  // The port stays 0 when it is missing, not a number or above 65535, and the host is kept either
  // way. from_chars stops at the first character that is no digit, so "8080x" reads as 8080.
  if (std::from_chars(port.data(), port.data() + port.size(), number).ec == std::errc{} && number <= 65535) {
    endpoint.port = static_cast<std::uint16_t>(number);
  }
  return endpoint;
}

class FileSystemProxy final : public SystemProxy {
 public:
  explicit FileSystemProxy(fs::path file) : file_(std::move(file)) {}

  // SystemProxy
  std::expected<ProxySetting, std::string> read() override {
    auto text = load();
    if (!text) return std::unexpected(text.error());
    ProxySetting setting;
    // Each turn cuts one line off the front; the last one may lack its newline. Unknown keys are
    // skipped. A repeated key replaces the earlier value, except for bypass, whose patterns add
    // up.
    for (std::string_view rest = *text; !rest.empty();) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const auto [key, value] = split_first(line);
      if (key == "mode") {
        setting.enabled = value == "manual";
        setting.automatic = value == "auto";
      } else if (key == "http") {
        setting.http = parse_file_endpoint(value);
      } else if (key == "https") {
        setting.https = parse_file_endpoint(value);
      } else if (key == "socks") {
        setting.socks = parse_file_endpoint(value);
      } else if (key == "autoconfig") {
        setting.autoconfig_url = std::string(value);
      } else if (key == "bypass") {
        for (std::string_view list = value; !list.empty();) {
          const auto comma = list.find(',');
          // Empty patterns are skipped: "a,,b" gives a and b.
          if (comma != 0) setting.bypass.emplace_back(list.substr(0, comma));
          list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        }
      }
    }
    return setting;
  }

  std::expected<void, std::string> write(const ProxySetting& setting) override {
    auto text = load();
    if (!text) return std::unexpected(text.error());
    // The key counts only at the start of a line, so the same words inside another value do not
    // make the write fail.
    if (const auto at = text->find("fail-write "); at != std::string::npos && (at == 0 || (*text)[at - 1] == '\n')) {
      const auto end = text->find('\n', at);
      // 11 is the length of "fail-write " with its space; the rest of that line becomes the error,
      // and the file is left as it was.
      return std::unexpected(text->substr(at + 11, end == std::string::npos ? std::string::npos : end - at - 11));
    }
    std::string out = "mode ";
    // Manual wins when both flags are set.
    out += setting.enabled ? "manual" : setting.automatic ? "auto" : "none";
    out += "\n";
    // An endpoint without a host gets no line, so its port is not kept either.
    auto endpoint = [&](std::string_view name, const ProxyEndpoint& e) {
      if (!e.host.empty()) out += std::string(name) + " " + e.host + " " + std::to_string(e.port) + "\n";
    };
    endpoint("http", setting.http);
    endpoint("https", setting.https);
    endpoint("socks", setting.socks);
    if (!setting.bypass.empty()) {
      out += "bypass ";
      for (std::size_t i = 0; i < setting.bypass.size(); ++i) out += (i ? "," : "") + setting.bypass[i];
      out += "\n";
    }
    if (!setting.autoconfig_url.empty()) out += "autoconfig " + setting.autoconfig_url + "\n";
    // The whole text is replaced, so lines of the old file that `setting` does not carry are gone.
    if (auto written = write_file_atomic(file_, out); !written) {
      return std::unexpected("system proxy: write " + file_.string() + ": " + written.error());
    }
    return {};
  }

 private:
  std::expected<std::string, std::string> load() const {
    std::error_code ec;
    // A file that does not exist yet counts as empty: read() then gives a default setting, and
    // write() creates the file.
    if (!fs::exists(file_, ec)) return std::string();
    auto text = read_file_limited(file_, 1024 * 1024);
    if (!text) return std::unexpected("system proxy: read " + file_.string() + ": " + text.error());
    return text;
  }

  fs::path file_;
};

}  // namespace

std::unique_ptr<SystemProxy> make_file_system_proxy(fs::path file) {
  return std::make_unique<FileSystemProxy>(std::move(file));
}

}  // namespace brevanto::platform
