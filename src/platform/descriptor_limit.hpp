// The number of files and sockets the process may hold open at once.
#pragma once
#include <cstdint>
#include <expected>
#include <string>

namespace brevanto::platform {

// Raises the soft limit on open descriptors to the hard limit and answers
// the new soft limit. The usual soft limit of 1,024 is a relic of select();
// the program polls, and the page, the cores' controllers and local
// clients all hold sockets.
std::expected<std::uint64_t, std::string> raise_descriptor_limit();

}  // namespace brevanto::platform
