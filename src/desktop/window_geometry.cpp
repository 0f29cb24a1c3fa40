/*
 * Turns a window's size and position into one line of text and back, and tests a position against
 * the monitors. Reading is strict about numbers but lenient about range: a word that is no finite
 * number drops the size or the position, while a size out of range is clamped. Reading and writing
 * share window_size_path, which gives each UI mode its own file.
 */
#include "desktop/window_geometry.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"

namespace brevanto {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_blank(text[i])) ++i;
    // Trailing blanks leave `start` at the end of the text, and this test keeps them from adding
    // an empty word.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// A finite number, in the forms a float reader takes ("960", "-8.5",
// "1e3", "+2"); anything else, infinities and NaN included, is none.
std::optional<double> finite_number(std::string_view item) {
  // from_chars takes no leading plus, so one is removed. "+-2" and "++2" keep theirs and fail.
  if (item.size() > 1 && item.front() == '+' && item[1] != '-' && item[1] != '+') item.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), value);
  // The whole word must be used up, so "960px" is none. from_chars also reads "inf" and "nan",
  // which isfinite turns away.
  if (ec != std::errc() || end != item.data() + item.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

void append_number(std::string& out, double value) {
  char buf[400];  // fixed notation of the largest double needs 309 digits
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  // Negative zero would print with its sign.
  if (text == "-0") text = "0";
  out.append(text);
}

}  // namespace

platform::LogicalSize mode_min_size(UiMode mode) {
  return mode == UiMode::Simple ? platform::LogicalSize{320, 480} : platform::LogicalSize{960, 720};
}

platform::LogicalSize mode_new_window_size(UiMode mode) {
  return mode == UiMode::Simple ? platform::LogicalSize{420, 720} : platform::LogicalSize{960, 720};
}

std::filesystem::path window_size_path(const std::filesystem::path& data_dir, UiMode mode) {
  return data_dir / "data" / ("window_size_" + std::string(ui_mode_text(mode)));
}

std::optional<SavedWindowSize> parse_window_size(std::string_view text, UiMode mode) {
  const auto items = split_blanks(text);
  if (items.size() < 2) return std::nullopt;
  const auto width = finite_number(items[0]);
  const auto height = finite_number(items[1]);
  if (!width || !height) return std::nullopt;
  const auto min = mode_min_size(mode);
  SavedWindowSize saved;
  // For pro, a width of 500 becomes 960 and 9000 becomes 8192; for simple, 500 stays.
  saved.width = std::min(std::max(*width, min.width), k_max_window_side);
  saved.height = std::min(std::max(*height, min.height), k_max_window_side);
  // A missing or bad position doesn't spoil the size: "960 720 10" gives a size alone. Words after
  // the fourth are ignored.
  if (items.size() >= 4) {
    const auto x = finite_number(items[2]);
    const auto y = finite_number(items[3]);
    if (x && y) saved.position = platform::LogicalPosition{*x, *y};
  }
  return saved;
}

std::optional<SavedWindowSize> read_window_size(const std::filesystem::path& data_dir, UiMode mode) {
  auto text = read_file_limited(window_size_path(data_dir, mode), 4096);
  if (!text) return std::nullopt;
  return parse_window_size(*text, mode);
}

std::string format_window_size(double width, double height, double x, double y) {
  std::string out;
  append_number(out, width);
  out += ' ';
  append_number(out, height);
  out += ' ';
  append_number(out, x);
  out += ' ';
  append_number(out, y);
  return out;
}

void write_window_size(const std::filesystem::path& data_dir, UiMode mode, double width, double height, double x,
                       double y) {
  const auto path = window_size_path(data_dir, mode);
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  (void)write_file_atomic(path, format_window_size(width, height, x, y));
}

bool is_position_on_screen(double x, double y, double width, double height,
                           std::span<const platform::MonitorInfo> monitors) {
  for (const auto& m : monitors) {
    if (!(m.scale_factor > 0)) continue;
    // Each monitor is brought to logical pixels by its own scale, to compare with the logical
    // window rectangle.
    const double left = m.x / m.scale_factor;
    const double right = left + m.size.width / m.scale_factor;
    const double top = m.y / m.scale_factor;
    const double bottom = top + m.size.height / m.scale_factor;
    const double across = std::min(x + width, right) - std::max(x, left);
    const double down = std::min(y + height, bottom) - std::max(y, top);
    // Overlaps on several monitors are not added up, and a gap gives a negative value. On a 1920
    // pixel wide monitor at scale 1.5, placed at 0, the right edge is 1280: a 960 wide window at x
    // 1200 overlaps by 80 and passes, at 1250 by 30 and fails.
    if (across >= 80 && down >= 40) return true;
  }
  return false;
}

}  // namespace brevanto
