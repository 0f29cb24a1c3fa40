// Latency tests of nodes: the stored nodes through the running core
// (`test_nodes_latency`) or directly (`ping_nodes_latency`), and the nodes of
// the custom configuration in use (`test_custom_nodes_latency`). Each streams
// one row per finished node on `onResult` and answers the whole batch; the
// first two store the latencies and announce `node-latency-changed`.
#pragma once
#include "commands/channel.hpp"
#include "commands/command.hpp"
#include "json/value.hpp"
#include "storage/latency_writeback.hpp"

namespace brevanto {
class AppState;
}

namespace brevanto::commands {

using storage::k_node_latency_changed_event;

CommandResult test_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result);
CommandResult ping_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result);
CommandResult test_custom_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result);

}  // namespace brevanto::commands
