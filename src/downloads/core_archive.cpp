/*
 * Unpacks a downloaded core archive, checks the executable by asking its version, and swaps the
 * result into `bin`. extract_core_archive() picks a reader by the asset name; each reader writes
 * the executable to paths.new_path and returns the names of the companions it staged. One
 * UnpackBudget is passed to whichever reader runs, so its count covers the files of an install
 * together. The probe and the version comparison come before place_together(), the step that
 * changes the installed files. It renames each name it is given out of the staging folder, so the
 * version file and the mark are written there first.
 */
#include "downloads/core_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/file_io.hpp"
#include "base/utf8.hpp"
#include "json/text_writer.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "runtime/core_commands.hpp"
#include "runtime/core_locator.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;

enum class ArchiveKind { TarGz, Gz, Zip };

struct ArchiveDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

std::string archive_text(archive* a) {
  // libarchive gives null when it has recorded no error, and a string cannot be built from null.
  // The text belongs to the reader, so it is copied here before the reader is freed.
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string errno_text(int err) { return std::strerror(err); }

// The last component of an entry's path, after the last slash or backslash.
std::string entry_file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // An ill-formed name becomes empty, which matches neither the executable nor a companion, so the
  // entry is passed over.
  if (!is_valid_utf8(name)) return {};
  return std::string(name);
}

// An entry whose path would land outside the folder it was unpacked into.
bool escapes_folder(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  if (path.size() >= 2 && path[1] == ':') return true;  // a drive letter
  // Whole components are compared, so "a/../b" is caught at its second part while "a..b" passes.
  // With "a/" the start reaches the size, the last part is empty and the loop ends there.
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool is_plain_file(archive_entry* entry) {
  // The type alone is not enough: a tar hard link can be reported as a regular file, so the link
  // targets must be absent too.
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

AppError unsafe_entry(std::string_view path) { return AppError::core(fmt::format("unsafe archive entry: {}", path)); }

// What one install may still write: every entry's bytes count against one
// bound, so neither a single entry nor many together pass it.
struct UnpackBudget {
  std::uint64_t limit = 0;
  std::uint64_t used = 0;
  AppError exceeded() const {
    return AppError::core(fmt::format("core archive unpacks to more than {} bytes", limit));
  }
};

// Reads the current entry's data into `fd` within the budget; a read or write
// failure is `failure_lead` and the reader's or system's text.
std::expected<void, AppError> copy_entry(archive* a, int fd, UnpackBudget& budget, std::string_view failure_lead) {
  std::vector<char> buffer(64 * 1024);
  while (true) {
    const auto n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(AppError::core(fmt::format("{}{}", failure_lead, archive_text(a))));
    if (n == 0) return {};
    // Counted before the write, so a block that would pass the limit never reaches the disk: with
    // limit 100 and 60 used, a block of 50 makes 110 and is refused.
    budget.used += static_cast<std::uint64_t>(n);
    if (budget.used > budget.limit) return std::unexpected(budget.exceeded());
    const char* p = buffer.data();
    auto left = static_cast<std::size_t>(n);
    // write() may take only part of the block; the pointer and the remainder move on by what it
    // took, and an interrupted call is repeated with both unchanged.
    while (left > 0) {
      const auto w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(AppError::core(fmt::format("{}{}", failure_lead, errno_text(errno))));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// A new file at `path` inside the staging folder; the open refuses to follow
// a link and to reuse a file that is already there.
std::expected<platform::UniqueFd, std::string> create_file(const fs::path& path, mode_t mode) {
  // The mode given to open() is cut down by the process umask: 0755 under umask 077 would be
  // created as 0700. The fchmod() that follows asks for the exact bits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  ::fchmod(fd, mode);
  return platform::UniqueFd(fd);
}

// The entry's data into a new file at `path`: "create {what}: {}" when it
// cannot be made, "extract {what}: {}" when the copy fails.
std::expected<void, AppError> write_entry(archive* a, const fs::path& path, mode_t mode, std::string_view what,
                                          UnpackBudget& budget) {
  auto fd = create_file(path, mode);
  if (!fd) return std::unexpected(AppError::core(fmt::format("create {}: {}", what, fd.error())));
  if (auto copied = copy_entry(a, fd->get(), budget, fmt::format("extract {}: ", what)); !copied) return copied;
  // The data is flushed before place_together() renames the file, so that after a power loss the
  // final name does not stand for a file whose content never reached the disk.
  if (::fsync(fd->get()) != 0) {
    return std::unexpected(AppError::core(fmt::format("extract {}: {}", what, errno_text(errno))));
  }
  return {};
}

std::expected<void, AppError> write_executable(archive* a, const fs::path& new_path, UnpackBudget& budget) {
  return write_entry(a, new_path, 0755, "binary", budget);
}

// An entry whose declared size alone passes what is left of the budget is
// refused before anything of it is written.
std::expected<void, AppError> check_declared(archive_entry* entry, std::uint64_t already, const UnpackBudget& budget) {
  // An entry may leave its size open; then only the running count in copy_entry() bounds it. A
  // negative size counts as zero. With limit 100, 30 already declared and an entry of 80, the sum
  // 110 is refused.
  if (!archive_entry_size_is_set(entry)) return {};
  const auto size = static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
  if (already + size > budget.limit) return std::unexpected(budget.exceeded());
  return {};
}

// Returns null exactly when `failure` is set, so callers test the pointer first and then read the
// error. Only the readers for `kind` are turned on: the asset name, not the content, settles how
// the file is read.
ArchivePtr open_archive(const fs::path& path, ArchiveKind kind, std::string_view open_prefix,
                        std::expected<void, AppError>& failure) {
  ArchivePtr a(archive_read_new());
  switch (kind) {
    case ArchiveKind::TarGz:
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
      archive_read_support_format_gnutar(a.get());
      break;
    case ArchiveKind::Gz:
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_raw(a.get());
      break;
    case ArchiveKind::Zip:
      archive_read_support_format_zip(a.get());
      break;
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 32 * 1024) != ARCHIVE_OK) {
    failure = std::unexpected(AppError::core(fmt::format("{}{}", open_prefix, archive_text(a.get()))));
    return nullptr;
  }
  return a;
}

// The names of the companion files staged beside the executable.
using Staged = std::expected<std::vector<std::string>, AppError>;

// Reads the tar once, front to back, and stops at the first regular file whose last path component
// is exactly the executable's name. Companions are not taken from a tar, so success returns an
// empty list.
Staged extract_from_tar(const CoreInstallPaths& paths, CoreKind kind, UnpackBudget& budget) {
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::TarGz, "open tar.gz: ", failure);
  if (!a) return std::unexpected(failure.error());
  const std::string exe(runtime::core_executable_name(kind));
  archive_entry* entry = nullptr;
  while (true) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(AppError::core("tar entry: " + archive_text(a.get())));
    const char* raw = archive_entry_pathname(entry);
    if (!raw) return std::unexpected(AppError::core("tar path: entry without a path"));
    const std::string_view path(raw);
    if (escapes_folder(path)) return std::unexpected(unsafe_entry(path));
    if (entry_file_name(path) != exe) continue;
    if (archive_entry_filetype(entry) == AE_IFDIR) continue;
    if (!is_plain_file(entry)) return std::unexpected(unsafe_entry(path));
    if (auto fits = check_declared(entry, 0, budget); !fits) return std::unexpected(fits.error());
    if (auto written = write_executable(a.get(), paths.new_path, budget); !written) {
      return std::unexpected(written.error());
    }
    return std::vector<std::string>{};
  }
  return std::unexpected(
      AppError::core(fmt::format("{} binary not found inside tar.gz", core_kind_display_name(kind))));
}

// The raw reader presents the whole decompressed stream as one entry, so there is no name to
// search for, and the budget bounds the output while it is copied.
Staged extract_from_gz(const CoreInstallPaths& paths, UnpackBudget& budget) {
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::Gz, "open gz: ", failure);
  if (!a) return std::unexpected(failure.error());
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return std::unexpected(AppError::core("open gz: " + archive_text(a.get())));
  }
  if (auto written = write_executable(a.get(), paths.new_path, budget); !written) {
    return std::unexpected(written.error());
  }
  return std::vector<std::string>{};
}

std::vector<std::string_view> zip_companions(CoreKind kind) {
  switch (kind) {
    case CoreKind::Singbox:
      return {"libcronet.so"};
    case CoreKind::Xray:
      return {"geoip.dat", "geosite.dat"};
    case CoreKind::Mihomo:
      break;
  }
  return {};
}

// Ranks a name; 0 means not the executable. With exe "core", the names "core" and "my-core" score
// 2, and "core-x" scores 1 for Mihomo and 0 for the others.
int zip_score(CoreKind kind, std::string_view name, std::string_view exe) {
  if (name.empty()) return 0;
  if (name == exe || name.ends_with(exe)) return 2;
  if (kind == CoreKind::Mihomo && name.starts_with(std::string(exe) + "-")) return 1;
  return 0;
}

// A companion already in `bin` as a regular file of the entry's size is kept
// and not written again.
bool companion_in_place(archive_entry* entry, const fs::path& installed) {
  std::error_code ec;
  // The status is taken without following a link, so a link in `bin` does not count as the
  // companion and gets replaced. A missing file is not regular either, and an entry that declares
  // no size is written again.
  if (!fs::is_regular_file(fs::symlink_status(installed, ec))) return false;
  const auto have = fs::file_size(installed, ec);
  return !ec && archive_entry_size_is_set(entry) && have == static_cast<std::uintmax_t>(archive_entry_size(entry));
}

// Two passes are needed because the reader only moves forward and the best candidate is known only
// after the last header. The first pass writes nothing, so an unsafe path anywhere refuses the
// archive before any file is staged.
Staged extract_from_zip(const CoreInstallPaths& paths, CoreKind kind, UnpackBudget& budget) {
  const std::string exe(runtime::core_executable_name(kind));
  const auto companions = zip_companions(kind);
  // First pass: the entry to take and the companions to write, by index,
  // with what their headers declare.
  std::optional<std::size_t> chosen;
  int chosen_score = 0;
  std::uint64_t chosen_declared = 0;
  std::uint64_t companions_declared = 0;
  std::vector<std::size_t> companion_indexes;
  {
    std::expected<void, AppError> failure;
    auto a = open_archive(paths.archive, ArchiveKind::Zip, "open zip: ", failure);
    if (!a) return std::unexpected(failure.error());
    archive_entry* entry = nullptr;
    // The index counts every header, folders and skipped entries included; both passes must count
    // alike, because the index is all that links them.
    for (std::size_t index = 0;; ++index) {
      const int rc = archive_read_next_header(a.get(), &entry);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
        return std::unexpected(AppError::core("zip entry: " + archive_text(a.get())));
      }
      const char* raw = archive_entry_pathname(entry);
      const std::string_view path = raw ? raw : "";
      if (escapes_folder(path)) return std::unexpected(unsafe_entry(path));
      if (archive_entry_filetype(entry) == AE_IFDIR) continue;
      const auto name = entry_file_name(path);
      const auto declared =
          archive_entry_size_is_set(entry) ? static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0)) : 0;
      const int score = zip_score(kind, name, exe);
      if (score > 0) {
        if (!is_plain_file(entry)) return std::unexpected(unsafe_entry(path));
        // On equal scores the later entry wins: scores 1, 2, 2, 1 at indexes 0 to 3 choose index
        // 2. The declared size is replaced along with it, so only the chosen candidate counts.
        if (score >= chosen_score) {
          chosen = index;
          chosen_score = score;
          chosen_declared = declared;
        }
      } else if (std::find(companions.begin(), companions.end(), name) != companions.end()) {
        if (!is_plain_file(entry)) return std::unexpected(unsafe_entry(path));
        if (companion_in_place(entry, paths.bin / name)) continue;
        companion_indexes.push_back(index);
        companions_declared += declared;
      }
    }
  }
  if (!chosen) {
    return std::unexpected(AppError::core(fmt::format("{} binary not found inside zip", core_kind_display_name(kind))));
  }
  // Declared sizes are judged together before the second pass: with limit 100, an executable of 60
  // and companions of 50 are refused though each would fit alone.
  if (chosen_declared + companions_declared > budget.limit) return std::unexpected(budget.exceeded());
  // Second pass: write them into the staging folder, in archive order.
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::Zip, "open zip: ", failure);
  if (!a) return std::unexpected(failure.error());
  archive_entry* entry = nullptr;
  bool executable = false;
  std::vector<std::string> staged;
  for (std::size_t index = 0;; ++index) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(AppError::core("zip entry: " + archive_text(a.get())));
    if (index == *chosen) {
      if (auto written = write_executable(a.get(), paths.new_path, budget); !written) {
        return std::unexpected(written.error());
      }
      executable = true;
    } else if (std::find(companion_indexes.begin(), companion_indexes.end(), index) != companion_indexes.end()) {
      const auto name = entry_file_name(archive_entry_pathname(entry));
      // Two entries of one companion name: the later one is staged.
      std::error_code ec;
      // create_file() refuses an existing file, so the earlier copy has to go first.
      fs::remove(paths.staging / name, ec);
      const auto shown = (paths.bin / name).string();
      if (auto written = write_entry(a.get(), paths.staging / name, 0644, shown, budget); !written) {
        return std::unexpected(written.error());
      }
      // Each name is listed once. A repeat would make place_together() move aside the copy it had
      // just placed and then find no staged file to rename.
      if (std::find(staged.begin(), staged.end(), name) == staged.end()) staged.push_back(name);
    }
  }
  // The file is opened by name twice, so the chosen index may not come up the second time; without
  // this check the install would go on with no executable.
  if (!executable) return std::unexpected(AppError::core("zip entry: archive changed while read"));
  return staged;
}

// Renames each staged file over its name in `bin` and removes `retire`,
// keeping every file it displaces in the staging folder's "previous" folder
// until all stand; on a failure the ones already placed go and the displaced
// ones come back. A link in `bin` is moved itself, never written through.
std::expected<void, AppError> place_together(const CoreInstallPaths& paths, const std::vector<std::string>& staged,
                                             const std::vector<std::string>& retire) {
  // Everything moves by rename inside `bin`, so no data is copied and a name changes in one step.
  // The displaced files go when the caller removes the staging folder, so undoing is possible only
  // until this function returns.
  const auto aside = paths.staging / "previous";
  std::error_code ec;
  fs::create_directory(aside, ec);
  if (ec) return std::unexpected(app_error_from_io(ec));
  const std::string exe = paths.exe.filename().string();
  std::vector<std::string> set_aside;
  std::vector<std::string> placed;
  // New files go first, then the old ones return. If two names are replaced and the rename of the
  // second fails, `placed` holds the first and `set_aside` both: the first new file is removed and
  // both old ones are moved back. Errors are ignored so that one failed step does not stop the
  // rest.
  const auto undo = [&] {
    std::error_code ignored;
    for (auto it = placed.rbegin(); it != placed.rend(); ++it) fs::remove(paths.bin / *it, ignored);
    for (auto it = set_aside.rbegin(); it != set_aside.rend(); ++it) {
      fs::rename(aside / *it, paths.bin / *it, ignored);
    }
  };
  const auto move_aside = [&](const std::string& name) -> std::expected<void, AppError> {
    std::error_code status_ec;
    // A name not yet in `bin` is no error: it stays out of `set_aside`, and undo then only removes
    // the new file. A dangling link counts as present, because its own status is asked, and is
    // moved too.
    if (!fs::exists(fs::symlink_status(paths.bin / name, status_ec))) return {};
    std::error_code moved;
    fs::rename(paths.bin / name, aside / name, moved);
    // The undo happens in here, so callers of move_aside() just return the error.
    if (moved) {
      undo();
      return std::unexpected(
          AppError::core(fmt::format("stage previous {}: {}", name == exe ? "core" : name, moved.message())));
    }
    set_aside.push_back(name);
    return {};
  };
  for (const auto& name : staged) {
    if (auto moved = move_aside(name); !moved) return moved;
    std::error_code renamed;
    fs::rename(paths.staging / name, paths.bin / name, renamed);
    if (renamed) {
      undo();
      return std::unexpected(AppError::core(
          fmt::format("activate downloaded {}: {}", name == exe ? "core" : name, renamed.message())));
    }
    placed.push_back(name);
  }
  // A retired name gets no successor; after success it is simply absent from `bin`.
  for (const auto& name : retire) {
    if (auto moved = move_aside(name); !moved) return moved;
  }
  // Flushes the folder itself, since a rename changes the folder and not the file. The files are
  // already placed, so the outcome does not depend on this.
  platform::UniqueFd folder(::open(paths.bin.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
  return {};
}

// Both sides of the version comparison pass through the same normalization, so spellings that it
// makes equal do not count as a mismatch.
std::string with_v(std::string_view text) { return runtime::normalize_version_label(text); }

}  // namespace

std::string core_download_result_json(const CoreDownloadResult& r) {
  json::TextWriter w;
  w.begin_object();
  w.key("kind");
  w.string(r.kind);
  w.key("version");
  w.string(r.version);
  w.key("path");
  w.string(r.path);
  w.key("asset_name");
  w.string(r.asset_name);
  w.key("platform");
  w.string(r.platform);
  w.key("bytes");
  w.unsigned_int(r.bytes);
  w.key("verified");
  w.boolean(r.verified);
  w.end_object();
  return w.take();
}

// Builds names only and touches no disk. filename() drops any folders in the asset name, so
// "a/b.zip" becomes "b.zip" and stays in the staging folder.
CoreInstallPaths core_install_paths(const fs::path& data_dir, CoreKind kind, const std::string& asset_name) {
  const auto bin = data_dir / "bin";
  const std::string exe(runtime::core_executable_name(kind));
  const auto staging = bin / ("." + exe + ".install");
  return CoreInstallPaths{
      .bin = bin,
      .staging = staging,
      .archive = staging / fs::path(asset_name).filename(),
      .new_path = staging / exe,
      .exe = bin / exe,
      .data_dir = data_dir,
  };
}

CoreVersionProbe default_core_version_probe() {
  return [](CoreKind kind, const fs::path& exe) {
    auto launcher = platform::make_process_launcher();
    return runtime::probe_core_version(kind, exe, *launcher);
  };
}

std::expected<CoreDownloadResult, AppError> extract_core_archive(const CoreRelease& release, CoreKind kind,
                                                                 const CoreInstallPaths& paths, std::uint64_t bytes,
                                                                 const CoreVersionProbe& probe,
                                                                 const ExtractOptions& options) {
  const std::string_view name = release.asset_name;
  UnpackBudget budget{.limit = options.unpack_limit};
  Staged staged = std::vector<std::string>{};
  // ".tar.gz" has to be tested before ".gz", because a name with the longer ending also has the
  // shorter one.
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    staged = extract_from_tar(paths, kind, budget);
  } else if (name.ends_with(".gz")) {
    staged = extract_from_gz(paths, budget);
  } else if (name.ends_with(".zip")) {
    staged = extract_from_zip(paths, kind, budget);
  } else {
    return std::unexpected(AppError::core(fmt::format("unsupported archive: {}", release.asset_name)));
  }
  if (!staged) return std::unexpected(staged.error());

  // The one time a downloaded core runs before it is in place: asking its version.
  auto found = probe(kind, paths.new_path);
  if (!found) return std::unexpected(found.error());
  if (with_v(*found) != with_v(release.version)) {
    return std::unexpected(
        AppError::core(fmt::format("downloaded core version mismatch: expected {}, got {}", release.version, *found)));
  }

  // The version file and, for an unchecked archive, the mark saying so are
  // staged too, so they change with the core or not at all.
  const auto label = runtime::normalize_version_label(*found);
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  const std::string version_file(runtime::core_version_file_name(kind));
  const std::string mark = runtime::core_unverified_file_name(kind);
  if (auto written = write_file_atomic(paths.staging / version_file, label, readable); !written) {
    return std::unexpected(AppError::io(written.error()));
  }
  std::vector<std::string> to_place = std::move(*staged);
  to_place.push_back(paths.exe.filename().string());
  to_place.push_back(version_file);
  std::vector<std::string> to_retire;
  // The mark follows this install alone: a verified one retires a mark left by an earlier install,
  // an unverified one replaces it.
  if (options.verified) {
    to_retire.push_back(mark);
  } else {
    if (auto written = write_file_atomic(paths.staging / mark, label, readable); !written) {
      return std::unexpected(AppError::io(written.error()));
    }
    to_place.push_back(mark);
  }
  if (auto placed = place_together(paths, to_place, to_retire); !placed) return std::unexpected(placed.error());
  return CoreDownloadResult{
      .kind = std::string(core_kind_text(kind)),
      .version = *found,
      .path = paths.exe.string(),
      .asset_name = release.asset_name,
      .platform = release.platform,
      .bytes = bytes,
      .verified = options.verified,
  };
}

}  // namespace brevanto::downloads
