/*
 * Follows the /proc/self/exe link to the running executable and tests the candidate folders in
 * order. The outcome is kept in a function-local static, so a failed lookup is not tried again
 * either.
 */
#include "base/program_resources.hpp"

namespace brevanto {

std::array<std::filesystem::path, 2> resource_dir_candidates(const std::filesystem::path& executable) {
  const auto dir = executable.parent_path();
  return {dir / "resources", dir.parent_path() / "share" / "brevanto" / "resources"};
}

const std::optional<std::filesystem::path>& program_resource_dir() {
  static const std::optional<std::filesystem::path> found = []() -> std::optional<std::filesystem::path> {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    for (const auto& candidate : resource_dir_candidates(exe)) {
      // An error here only makes the test false, so the next candidate is still tried.
      if (std::filesystem::is_directory(candidate, ec)) return candidate;
    }
    return std::nullopt;
  }();
  return found;
}

}  // namespace brevanto
