// Per-subscription files beside the store: the raw text of each subscription
// in the `subscriptions` folder, named after a file-name-safe stem of its id.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::storage {

// ASCII letters, digits and hyphens kept; every other character (the
// underscore too) becomes one underscore; "profile" for the empty id.
std::string sanitize_file_stem(std::string_view id);

// `subscriptions/<stem>.txt` in the data directory.
std::filesystem::path subscription_file_path(const std::filesystem::path& data_dir, std::string_view id);

// The stored text unchanged, or none when it cannot be read, is not UTF-8, or
// holds only white space.
std::optional<std::string> read_subscription_file(const std::filesystem::path& data_dir, std::string_view id);

}  // namespace brevanto::storage
