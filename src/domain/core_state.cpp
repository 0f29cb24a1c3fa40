/*
 * Ties each core state to its name through one table, which the name lookups and the JSON enum all
 * draw on.
 */
#include "domain/core_state.hpp"

#include <array>

#include "domain/core_state_codecs.hpp"
#include "domain/enum_names.hpp"
#include "domain/json_forms.hpp"

namespace brevanto {
namespace {

// Indexed by the enum's numeric value, so the order must follow CoreState: Running is 2 and gives
// "running".
constexpr std::array<std::string_view, k_core_state_count> k_names = {
    "stopped", "starting", "running", "stopping", "error",
};

}  // namespace

std::string_view core_state_name(CoreState state) { return k_names[static_cast<std::size_t>(state)]; }

std::optional<CoreState> core_state_from_name(std::string_view name) { return value_named<CoreState>(k_names, name); }

// Built on the first call and shared by reference afterwards.
const json::Enum<CoreState>& core_state_enum() {
  static const auto e = json::enum_from_names(&core_state_name, k_core_state_count);
  return e;
}

void serialize_core_state(json::TextWriter& w, CoreState state) { json::write_json(w, state); }
json::Value core_state_to_value(CoreState state) { return json::value_of(state); }
std::expected<CoreState, json::ReadError> core_state_from_value(const json::Value& v) {
  return core_state_enum().read(v);
}

}  // namespace brevanto
