#include "platform/mime_handlers.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "platform/desktop_entry.hpp"
#include "platform/xdg_dirs.hpp"

namespace brevanto::platform {
namespace {

// Desktop files and the lists are small; a larger one is not read.
constexpr std::uintmax_t k_max_list_bytes = 1 << 20;

std::optional<std::string> read_small(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_file_limited(path, k_max_list_bytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> split_ids(std::string_view value) { return split_trimmed(value, ";"); }

bool hidden(std::string_view entry) { return key_file_value(entry, "Desktop Entry", "Hidden") == "true"; }

bool lists_type(std::string_view entry, std::string_view mime_type) {
  auto types = key_file_value(entry, "Desktop Entry", "MimeType");
  if (!types) return false;
  const auto ids = split_ids(*types);
  return std::find(ids.begin(), ids.end(), mime_type) != ids.end();
}

// Whether a folder's mimeinfo.cache is as new as the folder and each of its
// subfolders: a desktop file added or removed since (packages replace theirs
// by renaming) changes a folder's time. The cache's own renaming into place
// touches the folder too, a moment after the cache was written: a second's
// grace covers it. Reading every desktop file of a full system folder at each
// start would cost more than the lookup is worth.
bool cache_is_current(const std::filesystem::path& folder) {
  std::error_code ec;
  auto cache_time = std::filesystem::last_write_time(folder / "mimeinfo.cache", ec);
  if (ec) return false;
  cache_time += std::chrono::seconds(1);
  if (std::filesystem::last_write_time(folder, ec) > cache_time || ec) return false;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code sub;
    if (it->is_directory(sub) && std::filesystem::last_write_time(it->path(), sub) > cache_time) return false;
  }
  return !ec;
}

// The mimeapps.list files in the lookup's order: in each config folder,
// then in each applications folder, the desktop-specific ones first.
std::vector<std::filesystem::path> mimeapps_lists(const MimeLookupDirs& dirs) {
  std::vector<std::filesystem::path> folders{dirs.config_home};
  folders.insert(folders.end(), dirs.config_dirs.begin(), dirs.config_dirs.end());
  for (const auto& a : application_dirs(dirs)) folders.push_back(a);
  std::vector<std::filesystem::path> lists;
  for (const auto& folder : folders) {
    for (const auto& desktop : dirs.desktops) lists.push_back(folder / (desktop + "-mimeapps.list"));
    lists.push_back(folder / "mimeapps.list");
  }
  return lists;
}

}  // namespace

std::optional<MimeLookupDirs> user_mime_lookup_dirs() {
  auto config = xdg_config_home();
  auto data = xdg_data_home();
  if (!config || !data) return std::nullopt;
  MimeLookupDirs dirs{*config, xdg_config_dirs(), *data, xdg_data_dirs(), {}};
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest(d);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      auto name = ascii_lower(rest.substr(0, colon));
      if (!name.empty()) dirs.desktops.push_back(std::move(name));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::vector<std::filesystem::path> application_dirs(const MimeLookupDirs& dirs) {
  std::vector<std::filesystem::path> out{dirs.data_home / "applications"};
  for (const auto& d : dirs.data_dirs) out.push_back(d / "applications");
  return out;
}

std::optional<std::filesystem::path> find_desktop_file(const MimeLookupDirs& dirs, std::string_view id) {
  if (!id.ends_with(".desktop") || id.find('/') != std::string_view::npos) return std::nullopt;
  for (const auto& folder : application_dirs(dirs)) {
    // `a-b-c.desktop` may be `a-b-c.desktop`, `a/b-c.desktop` or `a/b/c.desktop`.
    std::vector<std::string> candidates{std::string(id)};
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      for (auto dash = candidates[i].find('-'); dash != std::string::npos; dash = candidates[i].find('-', dash + 1)) {
        auto c = candidates[i];
        c[dash] = '/';
        if (std::find(candidates.begin(), candidates.end(), c) == candidates.end()) candidates.push_back(c);
      }
    }
    for (const auto& c : candidates) {
      auto text = read_small(folder / c);
      if (!text) continue;
      if (hidden(*text)) return std::nullopt;
      return folder / c;
    }
  }
  return std::nullopt;
}

MimeHandlers mime_handlers(const MimeLookupDirs& dirs, std::string_view mime_type) {
  MimeHandlers out;
  const auto exists = [&](const std::string& id) { return find_desktop_file(dirs, id).has_value(); };
  const auto associate = [&](const std::string& id) {
    if (std::find(out.associated.begin(), out.associated.end(), id) == out.associated.end() && exists(id)) {
      out.associated.push_back(id);
    }
  };
  const auto lists = mimeapps_lists(dirs);
  std::vector<std::string> texts;
  for (const auto& list : lists) texts.push_back(read_small(list).value_or(""));

  // Defaults: each mimeapps.list in order, then the older defaults.list of
  // each applications folder.
  for (const auto& a : application_dirs(dirs)) texts.push_back(read_small(a / "defaults.list").value_or(""));
  for (const auto& text : texts) {
    auto value = key_file_value(text, "Default Applications", mime_type);
    if (!value) continue;
    for (const auto& id : split_ids(*value)) {
      if (exists(id)) {
        out.default_app = id;
        break;
      }
    }
    if (out.default_app) break;
  }

  // Associations. A Removed Associations entry is not honoured here: not
  // every desktop's lookup reads it, so the program it removes may still be
  // the one links open with.
  for (std::size_t i = 0; i < lists.size(); ++i) {
    if (auto value = key_file_value(texts[i], "Added Associations", mime_type)) {
      for (const auto& id : split_ids(*value)) associate(id);
    }
  }
  for (const auto& folder : application_dirs(dirs)) {
    const auto cache = read_small(folder / "mimeinfo.cache").value_or("");
    if (auto value = key_file_value(cache, "MIME Cache", mime_type)) {
      for (const auto& id : split_ids(*value)) associate(id);
    }
  }
  // The desktop files themselves, in a folder whose cache may not list them
  // yet (as the user's own folder, which nothing indexes); the first folder
  // that has an id speaks for it.
  std::set<std::string> seen;
  for (const auto& folder : application_dirs(dirs)) {
    const bool indexed = cache_is_current(folder);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      const auto& path = it->path();
      if (path.extension() != ".desktop") continue;
      auto relative = path.lexically_relative(folder).string();
      std::replace(relative.begin(), relative.end(), '/', '-');
      if (!seen.insert(relative).second || indexed) continue;
      auto text = read_small(path);
      if (text && !hidden(*text) && lists_type(*text, mime_type)) associate(relative);
    }
  }
  return out;
}

}  // namespace brevanto::platform
