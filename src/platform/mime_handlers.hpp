// Which programs the desktop may open a MIME type with (a URL scheme's is
// `x-scheme-handler/<scheme>`), read the way the XDG MIME applications rules
// have desktops read it: the user's and the system's mimeapps.list files
// (also the desktop-specific `<desktop>-mimeapps.list`), the older
// defaults.list, the mimeinfo.cache indexes and the desktop files' own
// MimeType keys. Only desktop ids whose file exists count.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto::platform {

// The folders of the lookup, in order of precedence.
struct MimeLookupDirs {
  std::filesystem::path config_home;
  std::vector<std::filesystem::path> config_dirs;
  std::filesystem::path data_home;
  std::vector<std::filesystem::path> data_dirs;
  std::vector<std::string> desktops;  // the names of XDG_CURRENT_DESKTOP, lower case
};

// The folders the environment names, or nothing when the user's own cannot
// be named.
std::optional<MimeLookupDirs> user_mime_lookup_dirs();

// `<data folder>/applications` for the data home, then each data folder.
std::vector<std::filesystem::path> application_dirs(const MimeLookupDirs& dirs);

// The file a desktop id stands for: the first folder's, where a `-` of the id
// may also stand for a subfolder (`kde4-a.desktop` is `kde4/a.desktop`). An
// entry marked Hidden hides the id. Nothing when no folder has it.
std::optional<std::filesystem::path> find_desktop_file(const MimeLookupDirs& dirs, std::string_view id);

struct MimeHandlers {
  // The first existing id a list of defaults names for the type, in the
  // lookup's order: a desktop opens that one.
  std::optional<std::string> default_app;
  // Every existing id associated with the type otherwise (added
  // associations, the caches, the desktop files' MimeType), in the lookup's
  // order without repeats: a desktop without a default picks one of them.
  std::vector<std::string> associated;
};

MimeHandlers mime_handlers(const MimeLookupDirs& dirs, std::string_view mime_type);

}  // namespace brevanto::platform
