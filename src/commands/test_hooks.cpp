#include "commands/test_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/args.hpp"
#include "commands/blocking.hpp"

namespace brevanto::commands {

CommandResult debug_sleep(AppState&, const json::Value& args) {
  auto ms = required_arg<std::uint32_t>(args, "debug_sleep", "ms");
  if (!ms) return std::unexpected(ms.error());
  const auto wait = std::chrono::milliseconds(std::min<std::uint32_t>(*ms, 10000));
  return run_blocking("debug sleep task: ", [wait]() -> CommandResult {
    std::this_thread::sleep_for(wait);
    return "null";
  });
}

}  // namespace brevanto::commands
