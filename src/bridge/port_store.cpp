/*
 * Keeps the bridge's port as decimal text in a small file, so that a later launch can read it
 * back. An unreadable file and bad content look the same to the reader: no port.
 */
#include "bridge/port_store.hpp"

#include <charconv>

#include "base/file_io.hpp"

namespace brevanto::bridge {

std::filesystem::path bridge_port_path(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "bridge_port";
}

std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& data_dir) {
  auto text = read_file_limited(bridge_port_path(data_dir), 64);
  if (!text) return std::nullopt;
  std::string_view s = *text;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.remove_suffix(1);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Digits must fill the whole trimmed text: "8080\n" is accepted, "8080x" is not. Parsing into a
  // wider type lets 70000 be read and then refused instead of wrapped.
  if (ec != std::errc() || end != s.data() + s.size() || value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::expected<void, std::string> write_bridge_port(const std::filesystem::path& data_dir, std::uint16_t port) {
  const auto path = bridge_port_path(data_dir);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_file_atomic(path, std::to_string(port));
}

}  // namespace brevanto::bridge
