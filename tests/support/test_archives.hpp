// Small release archives built in memory for tests: tar.gz, zip or one
// gzip-compressed file, with plain files, folders, links and hostile paths.
// Include only where libarchive is linked (the downloads area links it).
#pragma once
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::testing {

struct ArchiveItem {
  enum class Type { File, Dir, Symlink, Hardlink };
  std::string path;
  std::string content;  // a link's target for links
  Type type = Type::File;
  int mode = 0755;
  std::uint64_t zeros = 0;  // a file of this many zero bytes after `content`, streamed
};

enum class ArchiveFormat { TarGz, Zip, Gz };

inline std::string build_archive(ArchiveFormat format, const std::vector<ArchiveItem>& items) {
  archive* a = archive_write_new();
  switch (format) {
    case ArchiveFormat::TarGz:
      archive_write_set_format_pax_restricted(a);
      archive_write_add_filter_gzip(a);
      break;
    case ArchiveFormat::Zip:
      archive_write_set_format_zip(a);
      break;
    case ArchiveFormat::Gz:
      archive_write_set_format_raw(a);
      archive_write_add_filter_gzip(a);
      break;
  }
  std::vector<char> buffer(4 * 1024 * 1024 + 64 * 1024 * static_cast<std::size_t>(items.size() + 1));
  for (const auto& item : items) buffer.resize(buffer.size() + item.content.size() * 2 + item.zeros / 64);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, item.path.c_str());
    archive_entry_set_perm(e, item.mode);
    switch (item.type) {
      case ArchiveItem::Type::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(item.content.size() + item.zeros));
        break;
      case ArchiveItem::Type::Dir:
        archive_entry_set_filetype(e, AE_IFDIR);
        break;
      case ArchiveItem::Type::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, item.content.c_str());
        break;
      case ArchiveItem::Type::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, item.content.c_str());
        break;
    }
    archive_write_header(a, e);
    if (item.type == ArchiveItem::Type::File) {
      archive_write_data(a, item.content.data(), item.content.size());
      const std::vector<char> zeros(1024 * 1024);
      for (std::uint64_t left = item.zeros; left > 0;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
        archive_write_data(a, zeros.data(), n);
        left -= n;
      }
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// A shell script that prints a core's version line the way the core does.
inline std::string version_script(std::string_view line) { return "#!/bin/sh\necho '" + std::string(line) + "'\n"; }

// A script followed by comment lines of hex noise that does not compress
// away, so the archive holding it passes the smallest-download check.
inline std::string padded(std::string text, std::size_t noise = 4096) {
  std::uint32_t x = 12345;
  const char* digits = "0123456789abcdef";
  text += "# ";
  for (std::size_t i = 0; i < noise; ++i) {
    x = x * 1664525u + 1013904223u;
    text += digits[(x >> 24) & 15];
    if (i % 64 == 63) text += "\n# ";
  }
  text += "\n";
  return text;
}

}  // namespace brevanto::testing
