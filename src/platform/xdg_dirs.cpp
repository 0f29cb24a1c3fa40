/*
 * Each folder is looked up in the environment at the time of the call, with nothing cached. Single
 * folders go through `absolute_env` and then, for config and data, a path under HOME; lists go
 * through `path_list_env` and its fixed fallback. A single-folder lookup gives nullopt when
 * neither source holds an absolute path, so callers must handle that.
 */
#include "platform/xdg_dirs.hpp"

#include <cstdlib>
#include <initializer_list>
#include <string_view>

namespace brevanto::platform {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  std::filesystem::path p(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_sub(const char* a, const char* b = nullptr) {
  auto home = absolute_env("HOME");
  if (!home) return std::nullopt;
  auto p = *home / a;
  if (b) p /= b;
  return p;
}

// Relative and empty entries are dropped one by one: "/a::b:/c" gives /a and /c. The fallback
// comes in only when no entry is left, so a variable holding just "b" acts as if unset.
std::vector<std::filesystem::path> path_list_env(const char* name, std::initializer_list<const char*> fallback) {
  std::vector<std::filesystem::path> out;
  if (const char* v = std::getenv(name); v && *v) {
    std::string_view rest(v);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::filesystem::path p(rest.substr(0, colon));
      if (p.is_absolute()) out.push_back(std::move(p));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (out.empty()) out.assign(fallback.begin(), fallback.end());
  return out;
}

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  return home_sub(".config");
}

std::optional<std::filesystem::path> xdg_data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  return home_sub(".local", "share");
}

std::vector<std::filesystem::path> xdg_config_dirs() { return path_list_env("XDG_CONFIG_DIRS", {"/etc/xdg"}); }

std::vector<std::filesystem::path> xdg_data_dirs() {
  return path_list_env("XDG_DATA_DIRS", {"/usr/local/share", "/usr/share"});
}

std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace brevanto::platform
