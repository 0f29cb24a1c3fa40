/*
 * Keeps the choice between the simple and the pro interface in a small text file under the data
 * directory. Just the word "simple", trimmed and in any ASCII case, selects the simple mode; other
 * text, and a file that cannot be read, give pro. Writing applies the same test first, so a stored
 * preference is one of the two exact words.
 */
#include "ui_mode.hpp"

#include <string>

#include "base/ascii.hpp"
#include "base/file_io.hpp"

namespace brevanto {
namespace {

// The Unicode White_Space characters as UTF-8, longest first.
constexpr std::string_view k_spaces[] = {
    "\u1680", "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000", "\u0085", "\u00A0", "\t",
    "\n",     "\v",     "\f",     "\r",     " ",
};

std::string trimmed_lower(std::string_view s) {
  for (bool cut = true; cut;) {
    cut = false;
    for (auto sp : k_spaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        cut = true;
      }
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        cut = true;
      }
    }
  }
  return ascii_lower(s);
}

std::filesystem::path ui_mode_path(const std::filesystem::path& data_dir) { return data_dir / "data" / "ui_mode"; }

}  // namespace

std::string_view ui_mode_text(UiMode mode) { return mode == UiMode::Simple ? "simple" : "pro"; }

UiMode read_ui_mode(const std::filesystem::path& data_dir) {
  auto text = read_file_limited(ui_mode_path(data_dir), 4096);
  if (!text) return UiMode::Pro;
  return trimmed_lower(*text) == "simple" ? UiMode::Simple : UiMode::Pro;
}

void set_ui_mode_pref_impl(const std::filesystem::path& data_dir, std::string_view mode) {
  const auto path = ui_mode_path(data_dir);
  std::error_code ec;
  // An error here is not acted on; the write is tried anyway.
  std::filesystem::create_directories(path.parent_path(), ec);
  const UiMode m = trimmed_lower(mode) == "simple" ? UiMode::Simple : UiMode::Pro;
  (void)write_file_atomic(path, ui_mode_text(m));
}

}  // namespace brevanto
