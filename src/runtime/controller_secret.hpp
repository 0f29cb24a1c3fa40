// Secrets the program makes for the cores it starts: the controller secret
// and the probe inbound's password. Both come from the system's random
// source, never from anything a caller could predict.
#pragma once
#include <expected>
#include <string>

namespace brevanto::runtime {

// 16 random bytes as 32 lower-case hex characters; the error is the system's
// text when its random source fails.
std::expected<std::string, std::string> generate_controller_secret();

}  // namespace brevanto::runtime
