// The bridge's port, chosen once and kept in the data directory: the page's
// origin, and with it the page's local storage, must not change between
// launches.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace brevanto::bridge {

// `data/bridge_port` under the data directory.
std::filesystem::path bridge_port_path(const std::filesystem::path& data_dir);

// The kept port; nothing when there is none or the file is not a port number.
std::optional<std::uint16_t> read_bridge_port(const std::filesystem::path& data_dir);

std::expected<void, std::string> write_bridge_port(const std::filesystem::path& data_dir, std::uint16_t port);

}  // namespace brevanto::bridge
