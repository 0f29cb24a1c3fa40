/*
 * Lists the shipped files by relative path and checks each under the resource folder, returning
 * text for what is missing instead of failing.
 */
#include "shell/resource_dir.hpp"

#include "base/program_resources.hpp"
#include "storage/builtin_rule_sets.hpp"

namespace brevanto::shell {

std::optional<std::filesystem::path> resolve_resource_dir() { return program_resource_dir(); }

std::vector<std::filesystem::path> shipped_resource_files() {
  std::vector<std::filesystem::path> files{std::filesystem::path("dns") / "builtin-dns-rules.list"};
  for (const auto& def : storage::builtin_rule_set_defs()) {
    // A rule set added to the built-in definitions is thereby also checked for below.
    files.push_back(std::filesystem::path("rule-sets") / std::string(def.cache_file));
  }
  return files;
}

std::vector<std::string> missing_resource_reports(const std::optional<std::filesystem::path>& resource_dir,
                                                  const std::filesystem::path& executable) {
  // Returning here keeps the loop from dereferencing an empty optional; the message needs at least
  // two candidates.
  if (!resource_dir) {
    const auto candidates = resource_dir_candidates(executable);
    return {"resources not found: neither " + candidates[0].string() + " nor " + candidates[1].string() +
            " is a folder; built-in DNS rules and rule sets fall back to their defaults"};
  }
  std::vector<std::string> out;
  for (const auto& file : shipped_resource_files()) {
    std::error_code ec;
    const auto path = *resource_dir / file;
    // With ec nothing is thrown: a path that cannot be examined is reported as missing, and so is
    // a folder of that name.
    if (!std::filesystem::is_regular_file(path, ec)) out.push_back("resource missing: " + path.string());
  }
  return out;
}

}  // namespace brevanto::shell
