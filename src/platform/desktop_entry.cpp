/*
 * Writes Desktop Entry files and reads key files of the same form. On the way out, callers escape
 * each value first, since the group text is joined from the pairs unchanged, and the result goes
 * to disk only when it differs from what is there. On the way in, text is split into lines, and a
 * lookup walks them while tracking which group it is in. The readers hand out views into the
 * caller's text, so that text must outlive them.
 */
#include "platform/desktop_entry.hpp"

#include "base/ascii.hpp"
#include "base/file_io.hpp"

namespace brevanto::platform {

std::expected<std::string, std::string> quote_exec_argument(std::string_view argument) {
  // First the Exec rules: quote, escape the four reserved characters inside
  // the quotes, and double `%` so no field code is read into the path.
  std::string quoted = "\"";
  for (char c : argument) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed and be
    // refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return std::unexpected(std::string("the path holds a control character"));
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the file's own string escaping, which is undone before Exec is split.
  std::string out;
  out.reserve(quoted.size());
  // The order matters: these backslashes include the ones just added. A `$` becomes `\$` above and
  // `\\$` here; a single backslash ends up as four.
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string escape_desktop_string(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktop_entry_text(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string text = "[Desktop Entry]\n";
  for (const auto& [key, value] : entries) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  return text;
}

std::vector<std::string_view> key_file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\nb\n" start goes 0, 2, 4 and the loop ends with two lines; an empty line in the middle
  // is kept as an empty view.
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string_view> key_file_group(std::string_view line) {
  const auto trimmed = trim_ascii(line);
  if (!trimmed.starts_with('[')) return std::nullopt;
  return trimmed;
}

std::optional<std::string_view> key_file_key(std::string_view line) {
  const auto trimmed = trim_ascii(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') return std::nullopt;
  const auto eq = trimmed.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim_ascii(trimmed.substr(0, eq));
}

std::string_view key_file_entry_value(std::string_view line) {
  const auto eq = line.find('=');
  return eq == std::string_view::npos ? std::string_view{} : trim_ascii(line.substr(eq + 1));
}

std::optional<std::string_view> key_file_value(std::string_view text, std::string_view group, std::string_view key) {
  const std::string header = "[" + std::string(group) + "]";
  bool in_group = false;
  for (const auto line : key_file_lines(text)) {
    if (const auto name = key_file_group(line)) {
      // Any other header ends the group, and a later repeat of the wanted header opens it again.
      in_group = *name == header;
      continue;
    }
    // A comment or blank line has no key, and an empty optional never equals `key`, so such lines
    // are passed over.
    if (in_group && key_file_key(line) == key) return key_file_entry_value(line);
  }
  return std::nullopt;
}

std::string exec_program(std::string_view exec_value) {
  // The file's string escaping first (`\\` stands for one backslash).
  std::string value;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    if (exec_value[i] == '\\' && i + 1 < exec_value.size()) {
      const char next = exec_value[++i];
      // A backslash before any other character yields that character alone, so `\\` gives one
      // backslash; one at the very end is kept by the branch below.
      value += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
    } else {
      value += exec_value[i];
    }
  }
  std::string program;
  // The second pass works on the unescaped value: `"/a\\$b"` in the file is `"/a\$b"` here and
  // gives `/a$b`. A missing closing quote reads to the end.
  if (value.starts_with('"')) {
    for (std::size_t i = 1; i < value.size() && value[i] != '"'; ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      program += value[i];
    }
  } else {
    program = value.substr(0, value.find(' '));
  }
  return program;
}

std::expected<void, std::string> write_desktop_file(const std::filesystem::path& path, std::string_view text) {
  using std::filesystem::perms;
  constexpr auto mode = perms::owner_read | perms::owner_write | perms::group_read | perms::others_read;
  std::error_code ec;
  // Registered again at every start: a file that already holds the text,
  // with its mode, is left alone, so a start writes and syncs nothing.
  const auto st = std::filesystem::symlink_status(path, ec);
  // The link itself is examined, so a symlink never counts as the file already in place, nor does
  // a regular file with other permissions, such as 0600.
  if (!ec && st.type() == std::filesystem::file_type::regular && (st.permissions() & perms::all) == mode) {
    // One byte beyond the text is enough to keep a longer file from matching, without reading all
    // of it.
    if (auto current = read_file_limited(path, text.size() + 1); current && *current == text) return {};
  }
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  return write_file_atomic(path, text, mode);
}

}  // namespace brevanto::platform
