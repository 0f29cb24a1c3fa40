/*
 * Measures the latency of a set of nodes in one batch, sends each row to the page as it is
 * finished and answers with all rows and their totals. Both tests of stored nodes take the same
 * path, which differs in whether the probes go through the running core, and write their rows back
 * to the store before they answer. The nodes of the custom configuration are probed directly, and
 * their rows are streamed and answered but not stored. Arguments are decoded before the blocking
 * task starts, so a bad one fails the call without a probe.
 */
#include "commands/latency.hpp"

#include "app/app_handle.hpp"
#include "app/controller_access.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "commands/nodes.hpp"
#include "json/text_writer.hpp"
#include "latency/latency_batch.hpp"
#include "storage/latency_writeback.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::commands {
namespace {

using latency::LatencyProgress;

constexpr std::string_view k_quic_ping_error =
    "QUIC-only protocol: no TCP port to ping — use the real-latency test with the core running";

// A value the caller left out stays unset and is passed on that way, `ids` to the choice of nodes
// and `timeout_ms` to the batch.
struct LatencyArgs {
  std::optional<std::vector<std::string>> ids;
  std::optional<std::uint64_t> timeout_ms;
};

std::expected<LatencyArgs, std::string> read_latency_args(const json::Value& args, std::string_view command,
                                                          bool with_ids) {
  LatencyArgs out;
  // Without `with_ids` the key is not even looked at, so a malformed `ids` cannot fail the
  // custom-node test.
  if (with_ids) {
    auto ids = optional_arg<std::vector<std::string>>(args, command, "ids");
    if (!ids) return std::unexpected(ids.error());
    out.ids = std::move(*ids);
  }
  auto timeout = optional_arg<std::uint64_t>(args, command, "timeoutMs");
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout_ms = *timeout;
  return out;
}

// The totals come from the rows themselves: of 3 rows with 2 latencies, `tested` is 3, `ok` 2 and
// `failed` 1. A row without a latency counts as failed whatever the reason, so `ok` and `failed`
// add up to `tested`.
std::string batch_result_json(std::span<const LatencyProgress> rows, std::string_view method) {
  std::uint64_t ok = 0;
  for (const auto& row : rows)
    if (row.latency_ms) ++ok;
  json::TextWriter w;
  w.reserve(64 + rows.size() * 128);
  w.begin_object();
  w.key("results");
  w.begin_array();
  // Each row is JSON text already, built by the function that also serves the stream, so it goes
  // in raw; written as a string it would be quoted and escaped.
  for (const auto& row : rows) w.raw(latency::latency_progress_json(row));
  w.end_array();
  w.key("tested");
  w.unsigned_int(rows.size());
  w.key("ok");
  w.unsigned_int(ok);
  w.key("failed");
  w.unsigned_int(rows.size() - ok);
  w.key("method");
  w.string(method);
  w.end_object();
  return w.take();
}

// Writes the rows onto the stored nodes and announces the changed ones; a
// failed write is dropped with its changes, as the answer does not depend on
// it.
void store_and_announce(AppState& state, std::span<const LatencyProgress> rows) {
  std::vector<storage::LatencyResult> results;
  results.reserve(rows.size());
  for (const auto& row : rows) {
    // A row without an id is left out of the write but still stands in the answer.
    if (row.id.empty()) continue;
    // The division keeps whole units only: a `tested` of 1999 is stored as 1.
    results.push_back(storage::LatencyResult{.id = row.id, .name = row.name, .latency_ms = row.latency_ms,
                                             .latency_at = static_cast<std::int64_t>(row.tested / 1000),
                                             .method = row.method});
  }
  auto written = mutate_store(state, [&](StoreData& data) -> std::expected<std::vector<storage::LatencyResult>, AppError> {
    return storage::apply_latency_results(data, results);
  });
  // `written` is what apply_latency_results reported back, not the full `results`, so a batch that
  // changed nothing raises no event.
  if (!written || written->empty()) return;
  // Without an application handle the latencies stay stored and only the event is skipped.
  if (auto* app = global_app_handle()) app->emit(k_node_latency_changed_event, storage::latency_changes_json(*written));
}

// The options hold a reference to the channel through `on_row`, so they must not be used after it
// is gone.
latency::BatchOptions command_batch(std::optional<std::uint64_t> timeout_ms, ResultChannel& on_result) {
  return latency::BatchOptions{
      .timeout_ms = timeout_ms,
      .concurrency = latency::k_default_probe_concurrency,
      .use_cache = false,
      .on_row = [&on_result](const LatencyProgress& row) { on_result.send(latency::latency_progress_json(row)); }};
}

CommandResult stored_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result,
                                   std::string_view command, bool through_core) {
  auto read = read_latency_args(args, command, true);
  if (!read) return std::unexpected(read.error());
  return run_blocking(std::string(command) + " task", [&state, &on_result, through_core, read = *read]() -> CommandResult {
    // The nodes are picked once, before the first probe, and no store read is held while the
    // probes run. The results find their nodes again by the id and name they carry.
    const auto nodes = storage::latency_test_nodes(*state.store.read(), read.ids);
    // Nothing to test is an answer, not an error: empty results, zero totals and the method
    // "none", with no write and no event.
    if (nodes.empty()) return batch_result_json({}, "none");
    auto options = command_batch(read.timeout_ms, on_result);
    if (through_core) {
      options.probe_url = state.store.read()->settings.probe_url;
      // The batch measures through the core that runs, and waits for the one
      // a restart (a subscription update, a rule apply, a restart after a
      // crash) brings up, also when it starts while the core is down; what
      // a core's end met is measured again through the next one, or left
      // unmeasured: never stored as the node's failure.
      options.core_run = [&state] {
        std::optional<controller::ClashApiClient> running;
        if (is_core_running(state)) running = running_clash_api_client(state);
        // The flag is true while a core transition is under way or the rule-apply worker runs,
        // which lets the batch tell a core on its way from one that is simply not there.
        return latency::CoreRun{std::move(running),
                                state.core_transition.load() || state.rule_apply_queue.worker_running()};
      };
      options.core_serves = [&state](const controller::ClashApiClient& client) { return core_answers(state, client); };
    }
    auto rows = latency::run_latency_batch(nodes, options);
    // Only the direct ping replaces the error text; through the core, an "unsupported" row keeps
    // the one the batch gave it.
    if (!through_core) {
      for (auto& row : rows)
        if (row.method == "unsupported") row.error = std::string(k_quic_ping_error);
    }
    // Done before the answer is built, so a page that reads the nodes after its reply finds the
    // new latencies, unless the write failed.
    store_and_announce(state, rows);
    return batch_result_json(rows, latency::batch_method_summary(rows));
  });
}

}  // namespace

CommandResult test_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result) {
  return stored_nodes_latency(state, args, on_result, "test_nodes_latency", true);
}

CommandResult ping_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result) {
  return stored_nodes_latency(state, args, on_result, "ping_nodes_latency", false);
}

CommandResult test_custom_nodes_latency(AppState& state, const json::Value& args, ResultChannel& on_result) {
  auto read = read_latency_args(args, "test_custom_nodes_latency", false);
  if (!read) return std::unexpected(read.error());
  return run_blocking("test_custom_nodes_latency task", [&state, &on_result, read = *read]() -> CommandResult {
    auto views = custom_config_nodes(state);
    if (!views) return std::unexpected(views.error());
    if (views->empty()) return batch_result_json({}, "none");
    std::vector<ProxyNode> nodes;
    nodes.reserve(views->size());
    // Each node is moved out of its view; the views are not read after this.
    for (auto& view : *views) nodes.push_back(std::move(view.node));
    const auto rows = latency::run_latency_batch(nodes, command_batch(read.timeout_ms, on_result));
    // The method is given as "tcp" for the whole batch, where the stored-node tests derive it from
    // their rows.
    return batch_result_json(rows, "tcp");
  });
}

}  // namespace brevanto::commands
