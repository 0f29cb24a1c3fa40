// The bridge's per-launch secret and its comparison.
#pragma once
#include <expected>
#include <string>
#include <string_view>

namespace brevanto::bridge {

// 32 random bytes from the system's generator as 64 lower-case hex characters.
std::expected<std::string, std::string> make_bridge_secret();

// Compares in time that does not depend on where the texts differ.
bool secret_matches(std::string_view expected, std::string_view given);

}  // namespace brevanto::bridge
