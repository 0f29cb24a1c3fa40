// Copying a file into place the way write_file_atomic writes one.
#pragma once
#include <expected>
#include <filesystem>
#include <string>

namespace brevanto {

// Copies the regular file `from` into a new temporary file beside `to` with
// `from`'s permission bits, flushes it and renames it over `to`. A link at
// `to` is replaced itself; the file it pointed at is never written. On
// failure `to` is untouched and the error text is the system's description.
std::expected<void, std::string> copy_file_atomic(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brevanto
