/*
 * Decides which executable runs for a core, installs shipped ones into the data directory and
 * keeps the version files beside them. resolve_core_binary only looks: it prefers the copy in
 * `bin` and falls back to find_shipped_core's search through the candidate folders.
 * ensure_core_binary follows the same order but also installs what it finds. Nothing is held in
 * memory; the files on disk are the state, so two calls can give different answers. An executable,
 * its version file and its unverified marker belong together, and code that replaces or deletes
 * the first has to deal with the other two.
 */
#include "runtime/core_locator.hpp"

#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/file_copy.hpp"
#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "log/app_log.hpp"
#include "platform/private_paths.hpp"
#include "runtime/core_commands.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t k_version_file_max = 4096;

std::optional<std::uintmax_t> size_of(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  return size;
}

// The trimmed text of a version file; none when unreadable or blank.
std::optional<std::string> read_version_file(const fs::path& p) {
  auto text = read_file_limited(p, k_version_file_max);
  if (!text) return std::nullopt;
  const auto trimmed = trim_ascii(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A copy that replaces whatever stands at `to`, a link included, and never
// writes through it.
bool copy_over(const fs::path& from, const fs::path& to) { return copy_file_atomic(from, to).has_value(); }

fs::path bin_dir(const fs::path& data_dir) { return data_dir / "bin"; }

// Companion files that travel with a shipped core on its first install.
void copy_companions(const fs::path& data_dir, const fs::path& source_folder, CoreKind kind) {
  const auto bin = bin_dir(data_dir);
  switch (kind) {
    case CoreKind::Singbox: {
      // The naive outbound's library; replaced when another build ships.
      const auto from = source_folder / "libcronet.so";
      const auto to = bin / "libcronet.so";
      if (!is_regular_file_itself(from)) return;
      // Equal sizes count as the same build and save the copy; a library missing from `bin` has no
      // size and is copied.
      const auto a = size_of(from), b = size_of(to);
      if (a && b && *a == *b) return;
      copy_over(from, to);
      return;
    }
    case CoreKind::Xray:
      for (const char* name : {"geosite.dat", "geoip.dat"}) {
        if (is_regular_file_itself(source_folder / name) && !is_regular_file_itself(bin / name))
          copy_over(source_folder / name, bin / name);
      }
      return;
    case CoreKind::Mihomo:
      copy_mihomo_geodata(data_dir, source_folder / "mihomo-geodata");
      return;
  }
}

struct CapturedOutput {
  std::string out;
  std::string err;
};

// Both streams to their end (or the deadline), each kept to its first MiB;
// read together so a full pipe on one side never stalls the other.
CapturedOutput read_until_closed(platform::UniqueFd out, platform::UniqueFd err,
                                 std::chrono::steady_clock::time_point deadline) {
  constexpr std::size_t k_max_stream = 1024 * 1024;
  CapturedOutput captured;
  std::array<char, 8192> buffer{};
  // A finished stream has its descriptor reset to a negative value, which poll skips, so the loop
  // carries on with the other one until both are closed.
  while (out.get() >= 0 || err.get() >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    std::array<pollfd, 2> fds{{{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}}};
    // Waits for at most a second at a time: with 10 s left poll gets 1000, with 300 ms left 300.
    // The cap also keeps the value within an int however long the limit is.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<long long>(left.count(), 1000)));
    // An interrupted poll leaves `revents` at the zeros set above, so the inner loop finds nothing
    // to do and the next round polls again.
    if (ready < 0 && errno != EINTR) break;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto& fd = i == 0 ? out : err;
      auto& sink = i == 0 ? captured.out : captured.err;
      const auto n = ::read(fd.get(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fd.reset();
        continue;
      }
      // Bytes past the limit are read and dropped, so the core can go on writing. With 1048000
      // bytes kept and 8192 read, room is 576 and 576 are appended; after that room is 0.
      const auto room = k_max_stream - std::min(k_max_stream, sink.size());
      sink.append(buffer.data(), std::min<std::size_t>(room, static_cast<std::size_t>(n)));
    }
  }
  return captured;
}

}  // namespace

std::string_view core_version_file_name(CoreKind kind) { return core_kind_texts(kind).version_file; }

std::string_view shipped_platform_folder() {
#if defined(__aarch64__)
  return "linux-arm64";
#else
  return "linux-amd64";
#endif
}

// The order carries meaning: find_shipped_core goes by the first fitting file and
// shipped_asset_folders by the first four. With neither folder given the list is empty.
std::vector<fs::path> shipped_core_candidates(const OptionalDir& resource_dir, CoreKind kind,
                                              const fs::path& source_dir) {
  const fs::path exe(core_executable_name(kind));
  const fs::path platform(shipped_platform_folder());
  std::vector<fs::path> out;
  // An empty source folder names none: a relative candidate would be read from the working directory.
  if (!source_dir.empty()) out.push_back(source_dir / "resources" / "bin" / platform / exe);
  if (resource_dir) {
    out.push_back(*resource_dir / "resources" / "bin" / platform / exe);
    out.push_back(*resource_dir / "bin" / platform / exe);
    out.push_back(*resource_dir / platform / exe);
    out.push_back(*resource_dir / exe);
  }
  return out;
}

std::vector<fs::path> shipped_core_candidates(const OptionalDir& resource_dir, CoreKind kind) {
  return shipped_core_candidates(resource_dir, kind, fs::path());
}

std::vector<fs::path> shipped_asset_folders(const OptionalDir& resource_dir, const fs::path& source_dir) {
  if (!resource_dir) return {};
  std::vector<fs::path> out;
  const auto candidates = shipped_core_candidates(resource_dir, CoreKind::Singbox, source_dir);
  // With a source folder there are five candidates and the resource folder itself drops out;
  // without one there are four and it is included.
  for (std::size_t i = 0; i < std::min<std::size_t>(4, candidates.size()); ++i)
    out.push_back(candidates[i].parent_path());
  return out;
}

std::vector<fs::path> shipped_asset_folders(const OptionalDir& resource_dir) {
  return shipped_asset_folders(resource_dir, fs::path());
}

// Whole path components are compared. /w/target/release/app matches, /w/target/x/release doesn't,
// and neither does target/target/debug, because the second "target" is used up as the follower of
// the first.
bool is_build_output_path(const fs::path& path) {
  bool after_target = false;
  for (const auto& part : path) {
    if (after_target) {
      // The follower of "target" is consumed whether it matched or not.
      if (part == "debug" || part == "release") return true;
      after_target = false;
      continue;
    }
    after_target = part == "target";
  }
  return false;
}

std::optional<fs::path> find_shipped_core(const OptionalDir& resource_dir, CoreKind kind) {
  std::optional<fs::path> first;
  // Returns at the first file outside a build output and remembers the first one inside. If
  // candidate 1 lies under target/debug and candidate 3 elsewhere, 3 wins; 1 is returned when the
  // search finds nothing else.
  for (auto& candidate : shipped_core_candidates(resource_dir, kind)) {
    if (!is_regular_file_itself(candidate)) continue;
    if (!is_build_output_path(candidate)) return candidate;
    if (!first) first = candidate;
  }
  return first;
}

std::optional<ResolvedCore> resolve_core_binary(const fs::path& data_dir, const OptionalDir& resource_dir,
                                                CoreKind kind) {
  // A link at the installed place does not count as a core, and the search goes on to the shipped
  // copies.
  const auto installed = bin_dir(data_dir) / core_executable_name(kind);
  if (is_regular_file_itself(installed)) return ResolvedCore{CoreSource::Installed, installed};
  if (auto shipped = find_shipped_core(resource_dir, kind)) return ResolvedCore{CoreSource::Shipped, *shipped};
  return std::nullopt;
}

std::string missing_core_text(const fs::path& data_dir, CoreKind kind) {
  return fmt::format("{} binary not found; download it on the Settings Version tab, or place it at {}",
                     core_kind_display_name(kind), (bin_dir(data_dir) / core_executable_name(kind)).string());
}

std::optional<fs::path> ensure_core_binary(const fs::path& data_dir, const OptionalDir& resource_dir, CoreKind kind) {
  // Gives one of three results: the copy in `bin`, the shipped file itself when copying fails, or
  // none. An installed copy returns at once, so a newer shipped core does not replace it here.
  const auto target = bin_dir(data_dir) / core_executable_name(kind);
  if (is_regular_file_itself(target)) return target;
  const auto source = find_shipped_core(resource_dir, kind);
  if (!source) return std::nullopt;
  // Another task may have put an equal copy in place meanwhile.
  if (is_regular_file_itself(target)) {
    const auto a = size_of(*source), b = size_of(target);
    if (a && b && *a == *b) return target;
  }
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(target, ec))) {
    append_app_log(LogLevel::Warn, "core",
                   fmt::format("{} is a link, not an installed core: the shipped {} replaces the link, and what it "
                               "pointed at is left as it was",
                               target.string(), core_kind_display_name(kind)));
  }
  const bool copied = create_private_dirs(bin_dir(data_dir)).has_value() && copy_over(*source, target);
  if (!copied) {
    // A shipped core can run from where it lies, but a build output is not run that way and counts
    // as nothing found, although resolve_core_binary would still name it.
    if (is_build_output_path(*source)) return std::nullopt;
    return *source;
  }
  fs::permissions(target, fs::perms::owner_exec, fs::perm_options::add, ec);
  const auto folder = source->parent_path();
  if (auto version = read_version_file(folder / core_version_file_name(kind))) {
    (void)write_core_version_file(data_dir, kind, *version);
  }
  // The marker speaks of an earlier download. If it stayed and its label equalled the new version
  // file, installed_core_unverified would report the shipped copy as unchecked.
  fs::remove(bin_dir(data_dir) / core_unverified_file_name(kind), ec);
  copy_companions(data_dir, folder, kind);
  return target;
}

// Files already in place need no source, so the result can be true with an empty `source` folder.
// The first file that is missing on both sides or fails to copy ends the work; one copied before
// it stays.
bool copy_mihomo_geodata(const fs::path& data_dir, const fs::path& source) {
  const auto home = data_dir / "mihomo";
  for (const char* name : {"Country.mmdb", "GeoSite.dat"}) {
    if (is_regular_file_itself(home / name)) continue;
    if (!is_regular_file_itself(source / name)) return false;
    (void)create_private_dirs(home);
    if (!copy_over(source / name, home / name)) return false;
  }
  return true;
}

std::string normalize_version_label(std::string_view text) {
  const auto trimmed = trim_ascii(text);
  if (trimmed.starts_with('v')) return std::string(trimmed);
  return "v" + std::string(trimmed);
}

std::expected<void, AppError> write_core_version_file(const fs::path& data_dir, CoreKind kind,
                                                      std::string_view version) {
  if (auto made = create_private_dirs(bin_dir(data_dir)); !made) return std::unexpected(AppError::io(made.error()));
  const auto path = bin_dir(data_dir) / core_version_file_name(kind);
  auto written = write_file_atomic(path, normalize_version_label(version),
                                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
  if (!written) return std::unexpected(AppError::io(written.error()));
  return {};
}

std::optional<std::string> installed_core_version(const fs::path& data_dir, const OptionalDir& resource_dir,
                                                  CoreKind kind) {
  // The version belongs to the copy that would run. An installed core without a version file gives
  // none instead of borrowing the shipped label, which may name another version.
  auto resolved = resolve_core_binary(data_dir, resource_dir, kind);
  if (!resolved) return std::nullopt;
  if (resolved->source == CoreSource::Shipped) return shipped_core_version(resource_dir, kind);
  return read_version_file(bin_dir(data_dir) / core_version_file_name(kind));
}

std::string core_unverified_file_name(CoreKind kind) {
  return std::string(core_executable_name(kind)) + ".unverified";
}

bool installed_core_unverified(const fs::path& data_dir, const OptionalDir& resource_dir, CoreKind kind) {
  auto resolved = resolve_core_binary(data_dir, resource_dir, kind);
  if (!resolved || resolved->source != CoreSource::Installed) return false;
  // The marker counts while its label equals the version file's: v1.11.0 against v1.12.0 gives
  // false, so a marker left from an earlier version has no effect. Testing `marked` first keeps
  // two missing files from comparing equal.
  const auto marked = read_version_file(bin_dir(data_dir) / core_unverified_file_name(kind));
  return marked && marked == read_version_file(bin_dir(data_dir) / core_version_file_name(kind));
}

std::optional<std::string> shipped_core_version(const OptionalDir& resource_dir, CoreKind kind) {
  const auto name = core_version_file_name(kind);
  // The folder of the core that would be used is asked first. Failing that, any candidate folder
  // may supply the label, even one that holds no executable.
  if (auto shipped = find_shipped_core(resource_dir, kind)) {
    if (auto v = read_version_file(shipped->parent_path() / name)) return normalize_version_label(*v);
  }
  for (const auto& candidate : shipped_core_candidates(resource_dir, kind)) {
    if (auto v = read_version_file(candidate.parent_path() / name)) return normalize_version_label(*v);
  }
  return std::nullopt;
}

std::expected<std::string, AppError> probe_core_version(CoreKind kind, const fs::path& exe,
                                                        platform::ProcessLauncher& launcher,
                                                        std::chrono::milliseconds limit) {
  std::error_code ec;
  if (!fs::exists(exe, ec)) {
    return std::unexpected(AppError::core(std::string(core_kind_display_name(kind)) + " binary not found"));
  }
  // Asked of whatever lies in the data folder: as root, only a file no other
  // account could have put there.
  if (auto refused = platform::refused_as_root(exe)) return std::unexpected(AppError::core(*refused));
  platform::SpawnRequest request;
  request.exe = exe;
  request.args = {std::string(core_version_argument(kind))};
  auto child = launcher.spawn(request);
  if (!child) return std::unexpected(AppError::core("run version failed: " + child.error()));
  // One deadline covers both reading and waiting: with a limit of 10 s and output closed after 4
  // s, about 6 s remain for the exit. Reading comes first, because a core blocked on a full pipe
  // would not exit while being waited for.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto output = read_until_closed((*child)->take_stdout(), (*child)->take_stderr(), deadline);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto waited = (*child)->wait_for(std::max(left, std::chrono::milliseconds(0)));
  // A failed wait becomes an empty status just like a timeout, so both end in stop().
  std::optional<platform::ExitStatus> status = waited ? *waited : std::nullopt;
  if (!status) {
    // Silent past its limit: end it with whatever it started.
    auto stopped = (*child)->stop();
    if (!stopped) return std::unexpected(AppError::core("run version failed: " + stopped.error()));
    status = *stopped;
  }
  // Also judges a core that was stopped above, by the status stop() gave.
  if (!status->success()) {
    return std::unexpected(AppError::core("version exit " + status->text() + ": " + to_valid_utf8(output.err)));
  }
  auto version = parse_core_version(kind, to_valid_utf8(output.out));
  if (!version) return std::unexpected(AppError::core("empty version output"));
  return normalize_version_label(*version);
}

fs::path retired_core_path(CoreKind kind, const fs::path& exe) {
  return exe.parent_path() / (std::string(core_executable_name(kind)) + ".previous");
}

std::expected<void, AppError> remove_downloaded_core(const fs::path& data_dir, const OptionalDir& resource_dir,
                                                     CoreKind kind) {
  const auto display = std::string(core_kind_display_name(kind));
  // Refuses before touching anything, as the deletion would otherwise leave no core to run.
  if (!find_shipped_core(resource_dir, kind)) {
    return std::unexpected(AppError::core("no bundled " + display + " in this installation"));
  }
  const auto installed = bin_dir(data_dir) / core_executable_name(kind);
  std::error_code ec;
  if (is_regular_file_itself(installed) && !fs::remove(installed, ec)) {
    const auto retired = retired_core_path(kind, installed);
    std::error_code ignored;
    fs::remove(retired, ignored);
    fs::rename(installed, retired, ec);
    // Leaves before the files below are removed, so a core that stays keeps its version label and
    // marker.
    if (ec) return std::unexpected(AppError::core("retire downloaded " + display + " binary: " + ec.message()));
  }
  std::error_code ignored;
  fs::remove(bin_dir(data_dir) / core_version_file_name(kind), ignored);
  fs::remove(bin_dir(data_dir) / core_unverified_file_name(kind), ignored);
  return {};
}

}  // namespace brevanto::runtime
