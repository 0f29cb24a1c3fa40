// Desktop Entry files (autostart entries, URL-scheme handlers): the quoting
// their Exec key needs, and writing them; and the lines of the key files that
// share their form (mimeapps.list, mimeinfo.cache, KDE's kioslaverc).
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

// A key file's lines: "[Group]" headers, "key=value" entries, "#" comments.
// Blanks around a line, a key or a value do not count, as GLib and KConfig
// read them.

// The lines of `text` split at "\n": a last line without one counts, a last
// "\n" starts no line.
std::vector<std::string_view> key_file_lines(std::string_view text);
// A header line without the blanks around it ("[Desktop Entry]"); nothing
// for any other line.
std::optional<std::string_view> key_file_group(std::string_view line);
// The key of an entry line; nothing for a header, a comment, a blank line or
// a line without "=".
std::optional<std::string_view> key_file_key(std::string_view line);
// The value of an entry line (its text after the first "="); empty for a line
// without "=".
std::string_view key_file_entry_value(std::string_view line);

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
