/*
 * Fills and empties the slot that holds the running core's controller, and lets other threads read
 * that slot and feed the traffic view through one interface. A start passes through
 * install_core_controller, which builds a client or an endpoint and swaps it in unless the slot
 * already holds the same one for the same run. A stop passes through drop_core_controller, which
 * clears the shared flag so that copies already handed out report the core gone. What a copy
 * brings back is taken in only if it still matches the slot. Where both locks are needed, the
 * runtime lock comes first and the slot's mutex second.
 */
#include "app/controller_link.hpp"

#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "base/clock.hpp"
#include "base/file_io.hpp"
#include "controller/readback.hpp"
#include "runtime/node_activity.hpp"

namespace brevanto {
namespace {

constexpr std::uintmax_t k_config_read_limit = 16 * 1024 * 1024;

// An id whose node is no longer in the store gives nothing, so the tag always stands for a stored
// node. The tag keeps the first 16 characters of the id: "0123456789abcdef0123" gives
// "node-0123456789abcdef", and a shorter id is used whole.
std::optional<std::string> stored_current_node_tag(const StoreData& store) {
  const auto& id = store.settings.current_node_id;
  if (!id) return std::nullopt;
  for (const auto& node : store.nodes) {
    if (node.node.id == *id) return "node-" + id->substr(0, 16);
  }
  return std::nullopt;
}

// What a user's own configuration says of its controller; nothing when the
// file cannot be read or names none.
std::optional<controller::ClashApiClient> custom_client(const runtime::CoreRuntime& runtime) {
  if (!runtime.custom_has_clash_api || !runtime.config_path) return std::nullopt;
  auto text = read_file_limited(*runtime.config_path, k_config_read_limit);
  if (!text) return std::nullopt;
  controller::ControllerReadBack read_back;
  switch (runtime.core.kind) {
    case CoreKind::Singbox:
      read_back = controller::read_singbox_controller(*text);
      break;
    case CoreKind::Mihomo:
      read_back = controller::read_mihomo_controller(*text);
      break;
    case CoreKind::Xray:
      return std::nullopt;
  }
  // Runs before the host and port are checked, so it sees the read-back even when no client comes
  // of it.
  controller::log_exposed_controller(read_back);
  if (!read_back.controller_host || !read_back.controller_port) return std::nullopt;
  return controller::clash_api_client_new(*read_back.controller_host, *read_back.controller_port,
                                          read_back.secret.value_or(""));
}

// The caller holds the slot's mutex. The flags are cleared before the resets, because afterwards
// the slot no longer reaches the flag its copies share. The connection count is left to the
// caller.
void clear_alive(ControllerSlot& slot) {
  if (slot.client && slot.client->alive) slot.client->alive->store(false);
  if (slot.xray && slot.xray->alive) slot.xray->alive->store(false);
  slot.client.reset();
  slot.xray.reset();
  slot.run.reset();
}

// Whether the slot was filled for the core run `child` stands for. A run
// that has ended keeps its place in the comparison, so a later run never
// passes for it.
bool same_run(const ControllerSlot& slot, const std::shared_ptr<runtime::CoreChild>& child) {
  // Neither side ordering before the other means both share one control block. An empty slot and a
  // null child also compare equal, so a match alone does not show that the slot is filled.
  return !slot.run.owner_before(child) && !child.owner_before(slot.run);
}

class RuntimeControllerLink final : public controller::ControllerRuntime {
 public:
  explicit RuntimeControllerLink(AppState& state) : state_(state) {}

  bool state_ready() override { return !state_.exiting.load(); }
  bool core_transition() override { return state_.core_transition.load(); }
  bool ui_visible() override { return state_.ui_visible.load(); }
  std::optional<std::chrono::steady_clock::time_point> last_conn_query() override {
    // The temporary guard lives until the end of the return expression, so the value is copied
    // while the lock is held.
    return *state_.last_conn_query.lock();
  }
  std::uint64_t connection_count() override { return state_.controller.connection_count.load(); }

  std::optional<controller::ClashApiClient> try_clash_api_client() override {
    // A transition holds the runtime lock for its whole length, so the flag is looked at first and
    // the lock is only tried: the calling thread gets nothing instead of waiting.
    if (state_.core_transition.load()) return std::nullopt;
    auto runtime = try_lock_runtime(state_);
    if (!runtime) return std::nullopt;
    std::lock_guard slot(state_.controller.mutex);
    return state_.controller.client;
  }

  std::optional<controller::XrayMetricsEndpoint> try_xray_metrics_endpoint() override {
    if (state_.core_transition.load()) return std::nullopt;
    auto runtime = try_lock_runtime(state_);
    if (!runtime) return std::nullopt;
    std::lock_guard slot(state_.controller.mutex);
    return state_.controller.xray;
  }

  bool is_core_running() override { return brevanto::is_core_running(state_); }

  bool ingest_connections_snapshot(const controller::ClashApiClient& from,
                                   controller::ConnectionsSnapshot snapshot) override {
    if (state_.core_transition.load() || !from.is_alive()) return false;
    auto runtime = try_lock_runtime(state_);
    // The core may have been replaced while the answer was on its way. With the runtime lock held
    // until the return, an install, which needs that lock too, cannot swap the client between this
    // check and the update below.
    if (!runtime || !holds_client(from)) return false;
    // Connections through the selector carry the group's name; the row shows
    // the node the selector stands on.
    std::optional<std::optional<std::string>> current;
    runtime::SampleBatch batch{.upload_total = snapshot.upload_total, .download_total = snapshot.download_total};
    batch.samples.reserve(snapshot.rows.size());
    for (auto& row : snapshot.rows) {
      if (row.node_tag == "proxy") {
        // The outer optional means "not looked up yet", the inner one "no current node". The store
        // is thus read at most once per snapshot, and only if some row is tagged "proxy"; without
        // a current node such rows keep that tag.
        if (!current) current = stored_current_node_tag(*state_.store.read());
        if (*current) row.node_tag = **current;
      }
      batch.samples.push_back(std::move(row));
    }
    // The count is taken before the batch is moved away on the next statement.
    state_.controller.connection_count.store(batch.samples.size());
    runtime::update_traffic_view((*runtime)->traffic, std::move(batch), system_clock().now_ms(),
                                 std::chrono::steady_clock::now());
    return true;
  }

  bool ingest_xray_traffic(const controller::XrayMetricsEndpoint& from, std::uint64_t up, std::uint64_t down) override {
    if (state_.core_transition.load() || !from.is_alive()) return false;
    auto runtime = try_lock_runtime(state_);
    if (!runtime) return false;
    {
      // The inner scope lets go of the slot's mutex before the traffic view is updated.
      std::lock_guard slot(state_.controller.mutex);
      if (!state_.controller.xray || !state_.controller.xray->same_endpoint(from)) return false;
    }
    runtime::update_traffic_view((*runtime)->traffic, {.upload_total = up, .download_total = down},
                                 system_clock().now_ms(), std::chrono::steady_clock::now());
    return true;
  }

  // Kind and client are read under one hold of the runtime lock, so they describe the same moment.
  // Unlike the try_ methods, this one waits for the lock.
  MainController main_controller() override {
    auto runtime = state_.runtime.lock();
    MainController out;
    if (runtime->core.state == CoreState::Running) out.kind = runtime->core.kind;
    std::lock_guard slot(state_.controller.mutex);
    out.client = state_.controller.client;
    return out;
  }

  std::optional<std::string> current_node_tag() override { return stored_current_node_tag(*state_.store.read()); }

  void record_node_log_error(const std::string& tag, const std::string& host) override {
    auto runtime = state_.runtime.lock();
    runtime::record_node_log_error(runtime->traffic, tag, host, system_clock().now_ms());
  }

 private:
  bool holds_client(const controller::ClashApiClient& from) {
    std::lock_guard slot(state_.controller.mutex);
    return state_.controller.client && state_.controller.client->same_client(from);
  }

  // Held by reference: the state must outlive the link.
  AppState& state_;
};

}  // namespace

void install_core_controller(AppState& state, const runtime::CoreRuntime& runtime, const StoreData& store) {
  // Both candidates are built before the slot's mutex is taken, since a user's configuration is
  // read from disk here. If the core is not running both stay empty, and the code below then
  // empties the slot.
  std::optional<controller::ClashApiClient> client;
  std::optional<controller::XrayMetricsEndpoint> xray;
  if (runtime.core.state == CoreState::Running) {
    const auto& settings = store.settings;
    // The core listens and asks as its start wrote it, whatever the settings
    // say since (the secret turned off or on, another port).
    const auto port = runtime.run_controller ? runtime.run_controller->port : settings.api_port;
    if (parse_runtime_source(settings.runtime_source)) {
      client = custom_client(runtime);
    } else if (runtime.core.kind == CoreKind::Xray) {
      xray = controller::xray_metrics_endpoint_new("127.0.0.1", port);
    } else {
      client = controller::clash_api_client_new(
          "127.0.0.1", port,
          runtime.run_controller ? runtime.run_controller->secret : settings.clash_api_secret.value_or(""));
      if (runtime.core.kind == CoreKind::Mihomo) client->probe_access = controller::ProbeAccessNone{};
      // The generated sing-box configuration carries the probe inbound.
      if (runtime.core.kind == CoreKind::Singbox && runtime.probe_inbound) {
        client->probe_access =
            controller::ProbeAccess{.password = runtime.probe_inbound->password, .port = runtime.probe_inbound->port};
        client->diag_port = runtime.probe_inbound->diag_port;
      }
    }
  }
  std::lock_guard lock(state.controller.mutex);
  auto& slot = state.controller;
  // A start that left the running core alone keeps its client; a core that
  // died and was started again is another run, with its own probe inbound.
  const bool run_kept = same_run(slot, runtime.core.child);
  // A client whose flag was cleared never counts as the same, nor does one whose secret changed at
  // an unchanged address.
  const bool same = client && slot.client && slot.client->is_alive() && slot.client->base_url == client->base_url &&
                    slot.client->secret == client->secret;
  const bool same_xray = xray && slot.xray && slot.xray->is_alive() && slot.xray->base_url == xray->base_url;
  // Returning here leaves the flag, the copies in use and the connection count untouched. If the
  // core died and came back on the same port with the same secret, `same` may hold but `run_kept`
  // does not, so the old copies are marked dead and the count restarts at 0.
  if (run_kept && (same || same_xray)) return;
  clear_alive(slot);
  slot.client = std::move(client);
  slot.xray = std::move(xray);
  // Only a weak reference is kept, so the slot does not prolong the child's life; an empty slot
  // names no run.
  if (slot.client || slot.xray) slot.run = runtime.core.child;
  slot.connection_count.store(0);
}

void drop_core_controller(AppState& state) {
  std::lock_guard lock(state.controller.mutex);
  clear_alive(state.controller);
  state.controller.connection_count.store(0);
}

std::unique_ptr<controller::ControllerRuntime> make_runtime_controller_link(AppState& state) {
  return std::make_unique<RuntimeControllerLink>(state);
}

}  // namespace brevanto
