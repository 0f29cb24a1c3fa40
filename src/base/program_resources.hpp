// Where the running program's own files lie: the resources folder found from
// the executable's place, the same way for a build folder and an installed
// copy, so nothing depends on where the program was built.
#pragma once
#include <array>
#include <filesystem>
#include <optional>

namespace brevanto {

// The candidates for the resources folder of a program at `executable`, in
// the order they are tried: `resources` beside it, then
// `../share/brevanto/resources` from its folder.
std::array<std::filesystem::path, 2> resource_dir_candidates(const std::filesystem::path& executable);

// The first candidate that is a folder, for this process's executable;
// none when neither is. Looked up once per process.
const std::optional<std::filesystem::path>& program_resource_dir();

}  // namespace brevanto
