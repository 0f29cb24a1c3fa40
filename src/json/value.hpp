// The model's JSON value: nlohmann's default json. Its objects keep their keys
// in ascending byte order and hold each key once; numbers keep unsigned, signed
// and double apart. Include this where a signature names a Value; include
// <nlohmann/json.hpp> only in the .cpp files that build or walk values.
#pragma once
#include <nlohmann/json_fwd.hpp>

namespace brevanto::json {

using Value = nlohmann::json;

}  // namespace brevanto::json
