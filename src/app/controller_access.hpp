// The running main core's controller as the latency tests and diagnoses
// reach it: a client copied under the runtime lock, usable on any thread.
#pragma once
#include <optional>

#include "controller/client.hpp"

namespace brevanto {

class AppState;

// A copy of the running main core's controller client (with its probe
// route); none while no core with a controller runs.
std::optional<controller::ClashApiClient> running_clash_api_client(AppState& state);

// Whether `client` is the controller of the main core running now and that
// core answers it: false for a core that died (also before anything else
// noticed it) or was replaced, and while a start, stop or restart is under
// way.
bool core_answers(AppState& state, const controller::ClashApiClient& client);

}  // namespace brevanto
