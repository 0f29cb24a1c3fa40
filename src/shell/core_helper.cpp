#include "shell/core_helper.hpp"

#include <algorithm>
#include <cstdio>

namespace brevanto::shell {

std::optional<int> run_core_helper(std::span<const std::string> args) {
  const auto it = std::find(args.begin(), args.end(), "--brevanto-core-helper");
  if (it == args.end()) return std::nullopt;
  const auto rest = std::span(args).subspan(static_cast<std::size_t>(it - args.begin()) + 1);
  if (rest.size() < 3) {
    std::fprintf(stderr, "[brevanto] core helper: expected <core executable> <config file> <log dir>\n");
    return 2;
  }
  return run_core_helper_body(rest[0], rest[1], rest[2]);
}

int run_core_helper_body(const std::string&, const std::string&, const std::string&) {
  // Status 4 is the helper's "core not started".
  std::fprintf(stderr, "[brevanto] core helper: this build cannot run proxy cores\n");
  return 4;
}

}  // namespace brevanto::shell
