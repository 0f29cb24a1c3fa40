// The running main core's controller as the latency tests and diagnoses
// reach it: a client copied under the runtime lock, usable on any thread.
#pragma once
#include <optional>

#include "controller/client.hpp"

namespace brevanto {

class AppState;

// None while no core runs that the program started with its own
// configuration (only that configuration carries the probe inbound).
std::optional<controller::ClashApiClient> running_clash_api_client(AppState& state);

}  // namespace brevanto
