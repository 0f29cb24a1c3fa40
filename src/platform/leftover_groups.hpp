// What an earlier run of the program left of a core's process group when the
// program itself was killed: SIGKILL skips every clean-up, and while the core
// dies with the program (PDEATHSIG), what the core started does not.
//
// A group is named by its leader's pid. Pids and process groups are reused,
// so a process counts as the one recorded only while the boot, the user and
// the start time (clock ticks since boot) agree, and it is signalled through
// a pidfd opened before that last look, never through a bare pid.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brevanto::platform {

// Who a process is, read from /proc/<pid>/stat and /proc/<pid>/status.
struct ProcessStamp {
  pid_t pid = 0;
  pid_t pgid = 0;
  uid_t uid = 0;
  std::uint64_t start_ticks = 0;
  friend bool operator==(const ProcessStamp&, const ProcessStamp&) = default;
};

// Nothing when the process is gone or its files cannot be read.
std::optional<ProcessStamp> process_stamp(pid_t pid);

// This boot's identifier (/proc/sys/kernel/random/boot_id); empty when unknown.
std::string boot_id();

// A core's group as a run recorded it at the core's start.
struct RecordedGroup {
  pid_t pgid = 0;                    // the core's pid, which led the group
  std::uint64_t leader_start_ticks = 0;
  std::string boot_id;
};

// Ends with SIGKILL every process of the recorded group that is still ours,
// and waits up to `wait` for them to go; answers the pids it signalled.
// Nothing is touched when the record is of another boot, when a process now
// holding the leader's pid started at another time (the number was reused:
// the group is someone else's) or is not one of our cores (its executable
// outside every folder of `core_dirs`: a record that names another program
// of the user, by mistake or forged), or for a member of another user or one
// that started before the recorded leader.
std::vector<pid_t> end_recorded_group(const RecordedGroup& group, const std::vector<std::filesystem::path>& core_dirs,
                                      std::chrono::milliseconds wait = std::chrono::seconds(1));

}  // namespace brevanto::platform
