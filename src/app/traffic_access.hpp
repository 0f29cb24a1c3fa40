// The traffic pages' view of the runtime: the runtime's traffic view read
// under tried runtime and store locks, its rows and journal records turned
// into the records the pages receive.
#pragma once
#include <memory>

#include "controller/traffic_queries.hpp"

namespace brevanto {

class AppState;

std::unique_ptr<controller::TrafficViewAccess> make_runtime_traffic_access(AppState& state);

}  // namespace brevanto
