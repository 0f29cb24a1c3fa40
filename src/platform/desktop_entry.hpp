// Desktop Entry files (autostart entries, URL-scheme handlers): the quoting
// their Exec key needs, and writing them.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::platform {

// One Exec argument as the Desktop Entry format requires: in double quotes,
// with `"`, `` ` ``, `$` and `\` escaped by a backslash and `%` doubled; then
// the string-value escaping of the file itself (each `\` written as `\\`).
// Control characters cannot be expressed and are refused.
std::expected<std::string, std::string> quote_exec_argument(std::string_view argument);

// Escapes a plain string value (Name=, Comment=): `\`, newline, tab and
// carriage return as the format's escapes.
std::string escape_desktop_string(std::string_view value);

// The text of a [Desktop Entry] group from key/value pairs, values written as
// given (already escaped).
std::string desktop_entry_text(const std::vector<std::pair<std::string, std::string>>& entries);

// The value of `key` in the group `[group]` of a key file (a desktop entry,
// mimeapps.list, mimeinfo.cache): the first such line's text after `=`, the
// blanks around it removed, escapes left as written; nothing when the group
// or the key is absent. `Name[de]` is not `Name`.
std::optional<std::string_view> key_file_value(std::string_view text, std::string_view group, std::string_view key);

// The program an Exec value starts: its first argument, with the file's
// escaping and the Exec quoting undone.
std::string exec_program(std::string_view exec_value);

// Writes a desktop file (mode 0644) through a temporary file, creating its
// folder; a file that already holds `text` with that mode is not written
// again. The error is the system's text.
std::expected<void, std::string> write_desktop_file(const std::filesystem::path& path, std::string_view text);

}  // namespace brevanto::platform
