// Codec of the core state, for the status records that carry it. Include only
// from .cpp files: it pulls in the JSON codecs.
#pragma once
#include "domain/core_state.hpp"
#include "json/codec.hpp"

namespace brevanto {

const json::Enum<CoreState>& core_state_enum();

}  // namespace brevanto

namespace brevanto::json {

template <>
struct Codec<CoreState> : EnumCodec<CoreState, &core_state_enum> {};

}  // namespace brevanto::json
