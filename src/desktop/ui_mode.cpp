/*
 * Stores the UI mode as one bare word in a small file. Reading and writing put their text through
 * the same test for "simple", so whatever fails it, an empty text included, becomes pro.
 */
#include "desktop/ui_mode.hpp"

#include <string>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

std::filesystem::path ui_mode_path(const std::filesystem::path& data_dir) { return data_dir / "data" / "ui_mode"; }

// The word "simple" in any ASCII case, with white space around it.
bool names_simple(std::string_view text) { return ascii_lower(trim_unicode_space(text)) == "simple"; }

}  // namespace

std::string_view ui_mode_text(UiMode mode) { return mode == UiMode::Simple ? "simple" : "pro"; }

UiMode read_ui_mode(const std::filesystem::path& data_dir) {
  auto text = read_file_limited(ui_mode_path(data_dir), 4096);
  if (!text) return UiMode::Pro;
  return names_simple(*text) ? UiMode::Simple : UiMode::Pro;
}

void set_ui_mode_pref_impl(const std::filesystem::path& data_dir, std::string_view mode) {
  const auto path = ui_mode_path(data_dir);
  // With an error code the call does not throw; a folder that can't be made ends in a dropped
  // write.
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  const UiMode m = names_simple(mode) ? UiMode::Simple : UiMode::Pro;
  (void)write_file_atomic(path, ui_mode_text(m));
}

}  // namespace brevanto
