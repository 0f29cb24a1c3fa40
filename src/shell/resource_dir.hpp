// The installed program's resource folder: shipped cores, rule sets and
// geodata lie there.
#pragma once
#include <filesystem>
#include <optional>

namespace brevanto::shell {

// `resources` beside the executable, else `../share/brevanto/resources`
// from its folder; none when neither is a folder.
std::optional<std::filesystem::path> resolve_resource_dir();

}  // namespace brevanto::shell
