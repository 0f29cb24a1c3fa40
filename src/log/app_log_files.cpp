/*
 * Names log files by source and hour, prunes their folder, and finds, reads and empties a proxy
 * core's log. The names are the link between these parts: pruning rebuilds the current hour's
 * names to know which files to spare, and the core functions rebuild one to find the file to open.
 * Reading and clearing both resolve their file through core_log_path, so they follow the same
 * choice. No state is kept between calls; each works from the clock and the disk.
 */
#include "log/app_log_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fstream>

#include "base/utf8.hpp"

namespace brevanto {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t k_tail_bytes = 256 * 1024;

struct Candidate {
  fs::path path;
  std::uint64_t size = 0;
  fs::file_time_type mtime;
  // Counts towards the folder's total, but neither the age nor the size rule deletes it.
  bool protected_file = false;
};

}  // namespace

std::uint64_t hour_number(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // The sign is tested before the cast, which would turn a negative time into a huge hour.
  // 1764000000 s gives hour 490000.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 3600;
}

std::string log_file_name(std::string_view source, std::uint64_t hour) {
  std::array<char, 32> digits{};
  // Zero padding makes one source's names sort by time. The longest 64-bit number has 20 digits,
  // so the buffer always holds it.
  const int n = std::snprintf(digits.data(), digits.size(), "%010llu", static_cast<unsigned long long>(hour));
  std::string name;
  name.reserve(source.size() + 16);
  name.append(source).append("-").append(digits.data(), static_cast<std::size_t>(n)).append(".log");
  return name;
}

fs::path log_file_path(const fs::path& dir, std::string_view source, const Clock& clock) {
  return dir / log_file_name(source, hour_number(clock.now()));
}

std::expected<void, std::error_code> prune_log_files(const fs::path& dir, const Clock& clock) {
  const std::uint64_t hour = hour_number(clock.now());
  std::vector<fs::path> protected_paths{dir / log_file_name(k_app_log_source, hour)};
  for (auto source : k_core_log_sources) protected_paths.push_back(dir / log_file_name(source, hour));

  const auto now = clock.now();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return {};
    return std::unexpected(ec);
  }

  std::vector<Candidate> candidates;
  // A failed increment also ends the loop with ec set, so the check after it reports the error.
  // Expired files removed by then stay removed.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry& entry = *it;
    // "x.LOG" and ".log" (a hidden name without extension) are not ours.
    if (entry.path().extension() != ".log") continue;
    // Separate from ec, so a file that vanishes during the scan is skipped without ending the
    // listing.
    std::error_code entry_ec;
    // Links are not followed: a link named like a log is neither counted nor deleted.
    const fs::file_status st = entry.symlink_status(entry_ec);
    if (entry_ec || !fs::is_regular_file(st)) continue;
    Candidate c{.path = entry.path()};
    c.size = entry.file_size(entry_ec);
    if (entry_ec) continue;
    c.mtime = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    if (std::find(protected_paths.begin(), protected_paths.end(), c.path) != protected_paths.end()) {
      c.protected_file = true;
      candidates.push_back(std::move(c));
      continue;
    }
    const auto written = std::chrono::file_clock::to_sys(c.mtime);
    // A file dated in the future is kept, as is one exactly 604800 s old. An expired file leaves
    // the total even when its removal fails.
    if (written <= now && now - written > std::chrono::seconds(k_log_max_age_secs)) {
      std::error_code rm_ec;
      fs::remove(c.path, rm_ec);
      continue;
    }
    candidates.push_back(std::move(c));
  }
  // A listing that breaks off part-way is a listing failure.
  if (ec) return std::unexpected(ec);

  std::uint64_t total = 0;
  // The sum stops at the maximum; wrapping round to a small total would skip the size rule.
  for (const auto& c : candidates) total = c.size > UINT64_MAX - total ? UINT64_MAX : total + c.size;
  if (total <= k_log_max_total_bytes) return {};

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime < b.mtime; });
  for (const auto& c : candidates) {
    if (total <= k_log_max_total_bytes) break;
    if (c.protected_file) continue;
    std::error_code rm_ec;
    // Only a real removal lowers the total, so after a failure the next oldest file goes instead.
    // Protected files alone may keep the folder over the limit, which is still success.
    if (fs::remove(c.path, rm_ec)) total -= std::min(total, c.size);
  }
  return {};
}

// Other kinds pass through unchanged, as a view of the caller's text, which must outlive the
// result.
std::string_view core_log_source(std::string_view kind) { return kind == "singbox" ? "sing-box" : kind; }

std::optional<fs::path> core_log_path(const CoreLogRecord& core, const Clock& clock) {
  if (core.log_dir) {
    auto path = log_file_path(*core.log_dir, core_log_source(core.kind), clock);
    std::error_code ec;
    // An error here counts as absence. The remembered file is returned unchecked, so callers must
    // cope with a missing one.
    if (fs::exists(path, ec)) return path;
  }
  return core.log_file;
}

std::vector<std::string> split_log_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // "a\r\nb\r" gives "a" and "b\r": an unfinished last line keeps its carriage return.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

LogTail read_log_tail(const fs::path& path, std::size_t limit) {
  LogTail tail{.path = path};
  std::ifstream in(path, std::ios::binary);
  if (!in) return tail;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  if (size < 0) return tail;
  // The size is fixed here: later lines are left out, and a file that shrinks before the read
  // yields no lines.
  const auto to_read = std::min<std::uint64_t>(static_cast<std::uint64_t>(size), k_tail_bytes);
  in.seekg(size - static_cast<std::streamoff>(to_read), std::ios::beg);
  if (!in) return tail;
  std::string bytes(to_read, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(to_read));
  if (!in) return tail;

  auto lines = split_log_lines(to_valid_utf8(bytes));
  // Reading from the middle of the file starts inside a line.
  std::size_t first = static_cast<std::uint64_t>(size) > k_tail_bytes && !lines.empty() ? 1 : 0;
  // With 1000 pieces from a cut file and a limit of 200, first moves from 1 to 800. If the last
  // 256 KiB hold no line feed, the only piece is dropped and the tail is empty.
  if (lines.size() - first > limit) first = lines.size() - limit;
  tail.lines.assign(std::make_move_iterator(lines.begin() + static_cast<std::ptrdiff_t>(first)),
                    std::make_move_iterator(lines.end()));
  return tail;
}

std::optional<LogTail> read_core_log_tail(const CoreLogRecord& core, std::size_t limit, const Clock& clock) {
  auto path = core_log_path(core, clock);
  if (!path) return std::nullopt;
  return read_log_tail(*path, limit);
}

std::expected<void, std::string> truncate_core_log(const CoreLogRecord& core, const Clock& clock) {
  auto path = core_log_path(core, clock);
  if (!path) return {};
  std::error_code ec;
  // Checked first because O_CREAT below would otherwise create an empty file.
  if (!fs::exists(*path, ec)) return {};
  // Truncating in place keeps the same file, so a process that has it open goes on writing to it.
  const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("clear core log " + path->string() + ": " + std::error_code(errno, std::system_category()).message());
  }
  ::close(fd);
  return {};
}

}  // namespace brevanto
