#include "shell/resource_dir.hpp"

#include "platform/process.hpp"

namespace brevanto::shell {

std::optional<std::filesystem::path> resolve_resource_dir() {
  auto exe = platform::current_executable();
  if (!exe) return std::nullopt;
  for (const std::filesystem::path& candidate :
       {exe->parent_path() / "resources", exe->parent_path().parent_path() / "share" / "brevanto" / "resources"}) {
    std::error_code ec;
    if (std::filesystem::is_directory(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

}  // namespace brevanto::shell
