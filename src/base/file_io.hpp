// Whole-file reads and writes. Every file the program writes goes through
// write_file_atomic, so a crash leaves either the old file or the new one.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace brevanto {

// Writes `bytes` to `path` + ".tmp", flushes it to disk, renames it over `path`
// and flushes the folder. The file gets `mode`; the default keeps it private
// because most of what we write holds credentials. On failure the old file is
// untouched and the error text is the system's description.
std::expected<void, std::string> write_file_atomic(
    const std::filesystem::path& path, std::string_view bytes,
    std::filesystem::perms mode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

// Reads a whole file, refusing one larger than `max_bytes` (the error says so).
std::expected<std::string, std::string> read_file_limited(const std::filesystem::path& path,
                                                          std::uintmax_t max_bytes);

// Creates the folder and its parents; a folder we create gets `mode`.
std::expected<void, std::string> create_private_dirs(
    const std::filesystem::path& dir, std::filesystem::perms mode = std::filesystem::perms::owner_all);

}  // namespace brevanto
