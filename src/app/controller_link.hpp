// The running program's side of the connection journal and the core log
// listener: the controller slot the core transitions fill and empty, and the
// runtime interface both threads read it through.
#pragma once
#include <memory>

#include "controller/runtime_link.hpp"

namespace brevanto {

class AppState;
struct StoreData;
namespace runtime {
struct CoreRuntime;
}

// After a start, with `runtime` and `store` held: the running main core's
// client (127.0.0.1 and the controller port for a generated configuration,
// what the file says for the user's own one, with a warning when that
// listens beyond this machine) or, for Xray, its metrics endpoint. A slot
// that already holds the same address for the same run of the core is kept;
// a new run (a core started again after it died) gets a new client.
void install_core_controller(AppState& state, const runtime::CoreRuntime& runtime, const StoreData& store);

// At a stop: empties the slot and clears the `alive` flag every copy shares.
void drop_core_controller(AppState& state);

std::unique_ptr<controller::ControllerRuntime> make_runtime_controller_link(AppState& state);

}  // namespace brevanto
