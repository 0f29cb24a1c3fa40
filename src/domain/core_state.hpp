// The state of the proxy core as status records and events report it, with
// its JSON forms: the lower-case name as a JSON string.
#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "json/read_error.hpp"
#include "json/value.hpp"

namespace brevanto {
namespace json {
class TextWriter;
}

enum class CoreState : std::uint8_t { Stopped, Starting, Running, Stopping, Error };

inline constexpr std::size_t k_core_state_count = 5;

// "stopped", "starting", "running", "stopping", "error".
std::string_view core_state_name(CoreState state);
std::optional<CoreState> core_state_from_name(std::string_view name);

void serialize_core_state(json::TextWriter& w, CoreState state);
json::Value core_state_to_value(CoreState state);
std::expected<CoreState, json::ReadError> core_state_from_value(const json::Value& v);

}  // namespace brevanto
