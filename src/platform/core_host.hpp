// The core-helper side of an elevated core: this process runs one core as
// its child and reports on its own standard streams, for the unprivileged
// program that started it (through pkexec, or directly in tests).
//
// The conversation, on the helper's stdin and stdout:
//   program → helper   "data <data folder>\n", at once: the folder the
//                      helper's paths must lie in
//   helper → program   "started <core pid>\n", once the core runs
//   helper → program   every output line of the core, stdout and stderr
//                      interleaved line by line, as the core wrote them;
//                      a line longer than k_longest_core_line is cut there
//   program → helper   nothing more; closing the pipe (or the program
//                      dying) means "stop": the core's group is killed
// The helper writes no file: the program keeps the core's logs.
#pragma once
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/process.hpp"

namespace brevanto::platform {

// Helper exit statuses besides the core's own.
inline constexpr int k_helper_wait_failed = 1;
inline constexpr int k_helper_core_not_started = 4;
inline constexpr int k_helper_core_untied = 5;

// The program's first line to the helper begins so.
inline constexpr std::string_view k_data_dir_line = "data ";
// The longest line of core output the helper hands on; the rest of a longer
// line is dropped, so that a core printing without end cannot grow it.
inline constexpr std::size_t k_longest_core_line = 65536;

// Starts `core` (its output captured) and hosts it as above until it ends;
// answers the core's status as a shell would (the code, or 128 + signal),
// or one of the statuses above. A core that could not be tied to this
// process, or after whose start `after_start` fails (the helper giving up
// its rights), is killed and waited for (status 5). `after_start` runs
// before any thread of the helper's own. Output threads get up to about 2 s
// to drain after the core ended.
int host_core(ProcessLauncher& launcher, const SpawnRequest& core, int control_fd = 0, int report_fd = 1,
              const std::function<std::expected<void, std::string>()>& after_start = {});

}  // namespace brevanto::platform
