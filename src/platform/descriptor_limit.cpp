/*
 * Lifts the process's soft descriptor limit to its hard limit, a step that needs no privilege, and
 * reports a failed system call with its name and errno text.
 */
#include "platform/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace brevanto::platform {

std::expected<std::uint64_t, std::string> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string("getrlimit: ") + std::strerror(errno));
  // Already equal limits skip the call and are answered as they stand.
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(std::string("setrlimit: ") + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace brevanto::platform
