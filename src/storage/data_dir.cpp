/*
 * Picks the folder that holds the program's data and names the store file inside it.
 * resolve_data_dir gathers the environment values and the portable folder and hands them to
 * choose_data_dir, which looks at nothing but those inputs and takes the first one it can use.
 */
#include "storage/data_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace brevanto::storage {
namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset, so an empty BREVANTO_DATA_DIR leaves the
  // choice to the next source.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> portable_dir_for(const std::filesystem::path& executable) {
  if (!executable.has_parent_path()) return std::nullopt;
  auto dir = executable.parent_path();
  // A marker that cannot be checked, for example for lack of permission, counts as absent rather
  // than throwing.
  std::error_code ec;
  // Only presence counts: a file or a folder of that name, never its content.
  if (std::filesystem::exists(dir / k_portable_marker, ec) && !ec) return dir;
  return std::nullopt;
}

const std::optional<std::filesystem::path>& detect_portable_mode() {
  // The initializer runs once even when several threads make the first call together; the others
  // wait for its result.
  static const std::optional<std::filesystem::path> dir = [] {
    auto exe = executable_path();
    return exe ? portable_dir_for(*exe) : std::nullopt;
  }();
  return dir;
}

std::expected<std::filesystem::path, std::string> choose_data_dir(const DataDirInputs& in) {
  // The override is taken as given, relative paths included, unlike the XDG and HOME values below.
  if (in.override_dir && !in.override_dir->empty()) return std::filesystem::path(*in.override_dir);
  if (in.portable_dir) return *in.portable_dir;
  // The XDG rules say a relative value is invalid and must be ignored.
  if (in.xdg_data_home && std::filesystem::path(*in.xdg_data_home).is_absolute()) {
    return std::filesystem::path(*in.xdg_data_home) / k_data_dir_name;
  }
  if (in.home && std::filesystem::path(*in.home).is_absolute()) {
    return std::filesystem::path(*in.home) / ".local" / "share" / k_data_dir_name;
  }
  return std::unexpected(std::string("cannot name the user's data folder: neither XDG_DATA_HOME nor HOME is set"));
}

std::expected<std::filesystem::path, std::string> resolve_data_dir() {
  return choose_data_dir({
      .override_dir = env_value("BREVANTO_DATA_DIR"),
      .portable_dir = detect_portable_mode(),
      .xdg_data_home = env_value("XDG_DATA_HOME"),
      .home = env_value("HOME"),
  });
}

std::filesystem::path store_path_for(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "store.json";
}

}  // namespace brevanto::storage
