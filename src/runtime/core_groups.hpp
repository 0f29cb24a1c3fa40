// The record of the process groups of the cores the program runs, kept in
// the data directory so that the start after a killed run can end what that
// run's cores left behind. A core that stops (or ends and is reaped) takes
// its entry out; the file goes with the last one.
#pragma once
#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace brevanto::runtime {

// `core-groups.json` in the data directory (0600, replaced whole at each change).
std::filesystem::path core_group_record_path(const std::filesystem::path& data_dir);

// Records the group that the just-started core `leader` leads. Problems are
// logged: the core still serves the user.
void note_core_group(const std::filesystem::path& data_dir, pid_t leader);
// Takes the core's entry out again.
void forget_core_group(const std::filesystem::path& data_dir, pid_t leader);

// At start-up, before any core of this run: ends every recorded group's
// processes that are still ours (see platform/leftover_groups.hpp; our cores
// are the executables in `core_dirs`, the data directory's and the
// resources' bin folders), logs what it ended and removes the record. Only
// while no other copy of the program can be using the data directory.
void end_leftover_core_groups(const std::filesystem::path& data_dir,
                              const std::vector<std::filesystem::path>& core_dirs);

}  // namespace brevanto::runtime
