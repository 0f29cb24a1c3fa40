#include "downloads/core_archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

std::string errno_text(int err) { return std::strerror(err); }

// The last component of an entry's path, after the last slash or backslash.
std::string entry_file_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (!is_valid_utf8(name)) return {};
  return std::string(name);
}

// An entry whose path would land outside the folder it was unpacked into.
bool escapes_folder(std::string_view path) {
  if (path.starts_with('/') || path.starts_with('\\')) return true;
  if (path.size() >= 2 && path[1] == ':') return true;  // a drive letter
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
  return archive_entry_filetype(entry) == AE_IFREG && archive_entry_hardlink(entry) == nullptr &&
         archive_entry_symlink(entry) == nullptr;
}

AppError unsafe_entry(std::string_view path) { return AppError::core(fmt::format("unsafe archive entry: {}", path)); }

// Reads the current entry's data into `fd`, at most k_max_extracted_file bytes.
std::expected<void, std::string> copy_entry(archive* a, int fd) {
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  while (true) {
    const auto n = archive_read_data(a, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(archive_text(a));
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    if (total > k_max_extracted_file) {
      return std::unexpected(fmt::format("entry exceeds {} bytes", k_max_extracted_file));
    }
    const char* p = buffer.data();
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      const auto w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno_text(errno));
      }
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

// A new file at `path` (an earlier file or link there is removed first, and
// the open refuses to follow a link put there meanwhile).
std::expected<platform::UniqueFd, std::string> create_file(const fs::path& path, mode_t mode) {
  std::error_code ignored;
  fs::remove(path, ignored);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(errno_text(errno));
  ::fchmod(fd, mode);
  return platform::UniqueFd(fd);
}

std::expected<void, AppError> write_executable(archive* a, const fs::path& new_path) {
  std::error_code ec;
  fs::create_directories(new_path.parent_path(), ec);
  if (ec) return std::unexpected(app_error_from_io(ec));
  auto fd = create_file(new_path, 0755);
  if (!fd) return std::unexpected(AppError::core("create binary: " + fd.error()));
  if (auto copied = copy_entry(a, fd->get()); !copied) {
    return std::unexpected(AppError::core("extract binary: " + copied.error()));
  }
  if (::fsync(fd->get()) != 0) return std::unexpected(AppError::core("extract binary: " + errno_text(errno)));
  return {};
}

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

std::expected<void, AppError> extract_from_tar(const CoreInstallPaths& paths, CoreKind kind) {
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::TarGz, "open tar.gz: ", failure);
  if (!a) return failure;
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
    return write_executable(a.get(), paths.new_path);
  }
  return std::unexpected(
      AppError::core(fmt::format("{} binary not found inside tar.gz", core_kind_display_name(kind))));
}

std::expected<void, AppError> extract_from_gz(const CoreInstallPaths& paths) {
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::Gz, "open gz: ", failure);
  if (!a) return failure;
  archive_entry* entry = nullptr;
  if (archive_read_next_header(a.get(), &entry) != ARCHIVE_OK) {
    return std::unexpected(AppError::core("open gz: " + archive_text(a.get())));
  }
  auto fd = create_file(paths.new_path, 0755);
  if (!fd) return std::unexpected(AppError::core("create binary: " + fd.error()));
  if (auto copied = copy_entry(a.get(), fd->get()); !copied) {
    return std::unexpected(AppError::core("extract binary: " + copied.error()));
  }
  return {};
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

int zip_score(CoreKind kind, std::string_view name, std::string_view exe) {
  if (name.empty()) return 0;
  if (name == exe || name.ends_with(exe)) return 2;
  if (kind == CoreKind::Mihomo && name.starts_with(std::string(exe) + "-")) return 1;
  return 0;
}

// A companion file taken from the archive: left alone when the one in `bin`
// has the entry's size, else written beside it and renamed over it.
std::expected<void, AppError> write_companion(archive* a, archive_entry* entry, const fs::path& destination) {
  std::error_code ec;
  const auto have = fs::file_size(destination, ec);
  if (!ec && archive_entry_size_is_set(entry) && have == static_cast<std::uintmax_t>(archive_entry_size(entry))) {
    return {};
  }
  auto part = destination;
  part += ".part";
  auto fd = create_file(part, 0644);
  if (!fd) return std::unexpected(AppError::core(fmt::format("create {}: {}", destination.string(), fd.error())));
  if (auto copied = copy_entry(a, fd->get()); !copied) {
    fs::remove(part, ec);
    return std::unexpected(AppError::core(fmt::format("extract {}: {}", destination.string(), copied.error())));
  }
  fd->reset();
  fs::rename(part, destination, ec);
  if (ec) {
    fs::remove(part, ec);
    return std::unexpected(AppError::core(fmt::format("create {}: {}", destination.string(), ec.message())));
  }
  return {};
}

std::expected<void, AppError> extract_from_zip(const CoreInstallPaths& paths, CoreKind kind) {
  const std::string exe(runtime::core_executable_name(kind));
  const auto companions = zip_companions(kind);
  // First pass: the entry to take and the companions, by index.
  std::optional<std::size_t> chosen;
  int chosen_score = 0;
  std::vector<std::size_t> companion_indexes;
  {
    std::expected<void, AppError> failure;
    auto a = open_archive(paths.archive, ArchiveKind::Zip, "open zip: ", failure);
    if (!a) return failure;
    archive_entry* entry = nullptr;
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
      const int score = zip_score(kind, name, exe);
      if (score > 0) {
        if (!is_plain_file(entry)) return std::unexpected(unsafe_entry(path));
        if (score >= chosen_score) {
          chosen = index;
          chosen_score = score;
        }
      } else if (std::find(companions.begin(), companions.end(), name) != companions.end()) {
        if (!is_plain_file(entry)) return std::unexpected(unsafe_entry(path));
        companion_indexes.push_back(index);
      }
    }
  }
  if (!chosen) {
    return std::unexpected(AppError::core(fmt::format("{} binary not found inside zip", core_kind_display_name(kind))));
  }
  // Second pass: write them, in archive order.
  std::expected<void, AppError> failure;
  auto a = open_archive(paths.archive, ArchiveKind::Zip, "open zip: ", failure);
  if (!a) return failure;
  archive_entry* entry = nullptr;
  std::expected<void, AppError> executable = std::unexpected(AppError::core("zip entry: archive changed while read"));
  for (std::size_t index = 0;; ++index) {
    const int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(AppError::core("zip entry: " + archive_text(a.get())));
    if (index == *chosen) {
      executable = write_executable(a.get(), paths.new_path);
      if (!executable) return executable;
    } else if (std::find(companion_indexes.begin(), companion_indexes.end(), index) != companion_indexes.end()) {
      const auto name = entry_file_name(archive_entry_pathname(entry));
      if (auto written = write_companion(a.get(), entry, paths.bin / name); !written) return written;
    }
  }
  return executable;
}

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
  w.end_object();
  return w.take();
}

CoreInstallPaths core_install_paths(const fs::path& data_dir, CoreKind kind, const std::string& asset_name) {
  const auto bin = data_dir / "bin";
  const std::string exe(runtime::core_executable_name(kind));
  return CoreInstallPaths{
      .archive = bin / fs::path(asset_name).filename(),
      .new_path = bin / (exe + ".new"),
      .bin = bin,
      .exe = bin / exe,
      .retired = runtime::retired_core_path(kind, bin / exe),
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
                                                                 const CoreVersionProbe& probe) {
  const std::string_view name = release.asset_name;
  std::expected<void, AppError> extracted;
  if (name.ends_with(".tar.gz") || name.ends_with(".tgz")) {
    extracted = extract_from_tar(paths, kind);
  } else if (name.ends_with(".gz")) {
    extracted = extract_from_gz(paths);
  } else if (name.ends_with(".zip")) {
    extracted = extract_from_zip(paths, kind);
  } else {
    return std::unexpected(AppError::core(fmt::format("unsupported archive: {}", release.asset_name)));
  }
  if (!extracted) return std::unexpected(extracted.error());

  // The one time a downloaded core runs before it is in place: asking its version.
  auto found = probe(kind, paths.new_path);
  if (!found) return std::unexpected(found.error());
  if (with_v(*found) != with_v(release.version)) {
    return std::unexpected(
        AppError::core(fmt::format("downloaded core version mismatch: expected {}, got {}", release.version, *found)));
  }

  std::error_code ec;
  fs::remove(paths.retired, ec);
  bool staged = false;
  if (fs::exists(fs::symlink_status(paths.exe, ec))) {
    fs::rename(paths.exe, paths.retired, ec);
    if (ec) return std::unexpected(AppError::core("stage previous core: " + ec.message()));
    staged = true;
  }
  fs::rename(paths.new_path, paths.exe, ec);
  if (ec) {
    const auto text = ec.message();
    if (staged) fs::rename(paths.retired, paths.exe, ec);
    return std::unexpected(AppError::core("activate downloaded core: " + text));
  }
  if (auto written = runtime::write_core_version_file(paths.data_dir, kind, *found); !written) {
    fs::remove(paths.exe, ec);
    if (staged) fs::rename(paths.retired, paths.exe, ec);
    return std::unexpected(written.error());
  }
  if (staged) fs::remove(paths.retired, ec);
  return CoreDownloadResult{
      .kind = std::string(core_kind_text(kind)),
      .version = *found,
      .path = paths.exe.string(),
      .asset_name = release.asset_name,
      .platform = release.platform,
      .bytes = bytes,
  };
}

}  // namespace brevanto::downloads
