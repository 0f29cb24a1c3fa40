// The installed program's resource folder: shipped cores, rule sets and
// geodata lie there.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::shell {

// `resources` beside the executable, else `../share/brevanto/resources`
// from its folder; none when neither is a folder.
std::optional<std::filesystem::path> resolve_resource_dir();

// The files the program ships in its resource folder (the built-in DNS rule
// list and the bundled rule sets), relative to it.
std::vector<std::filesystem::path> shipped_resource_files();

// One line for each shipped file that is missing from `resource_dir` (or
// one for the folder itself when there is none; `executable` names where it
// was looked for), for the log.
std::vector<std::string> missing_resource_reports(const std::optional<std::filesystem::path>& resource_dir,
                                                  const std::filesystem::path& executable);

}  // namespace brevanto::shell
