#include "platform/xdg_dirs.hpp"

#include <cstdlib>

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

}  // namespace

std::optional<std::filesystem::path> xdg_config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  return home_sub(".config");
}

std::optional<std::filesystem::path> xdg_data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  return home_sub(".local", "share");
}

std::optional<std::filesystem::path> xdg_runtime_dir() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace brevanto::platform
