// What the connection journal and the core log listener need of the proxy
// runtime and the application state. The runtime implements it; tests use a
// fake. No call may wait for the runtime lock except where noted.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "controller/client.hpp"
#include "controller/xray_metrics.hpp"
#include "domain/core_kind.hpp"

namespace brevanto::controller {

class ControllerRuntime {
 public:
  virtual ~ControllerRuntime() = default;

  // False until the application state exists.
  virtual bool state_ready() = 0;
  // A core start, stop, restart or mode switch is running.
  virtual bool core_transition() = 0;
  // The main window is shown.
  virtual bool ui_visible() = 0;
  // When the UI last asked for connections or requests.
  virtual std::optional<std::chrono::steady_clock::time_point> last_conn_query() = 0;
  // Connections in the last snapshot taken in.
  virtual std::uint64_t connection_count() = 0;

  // A copy of the running core's client or Xray endpoint; nothing while the
  // runtime lock is busy or a transition runs (never waits).
  virtual std::optional<ClashApiClient> try_clash_api_client() = 0;
  virtual std::optional<XrayMetricsEndpoint> try_xray_metrics_endpoint() = 0;
  virtual bool is_core_running() = 0;

  // Samples for the traffic view; stale copies are dropped by the runtime.
  virtual bool ingest_connections_snapshot(const ClashApiClient& from, ConnectionsSnapshot snapshot) = 0;
  virtual bool ingest_xray_traffic(const XrayMetricsEndpoint& from, std::uint64_t up, std::uint64_t down) = 0;

  // The client and kind of the main core; may wait for the runtime lock.
  struct MainController {
    std::optional<ClashApiClient> client;
    std::optional<CoreKind> kind;
  };
  virtual MainController main_controller() = 0;
  // The tag ("node-" + 16 id characters) of the settings' current node when
  // it is stored; may wait for the store lock.
  virtual std::optional<std::string> current_node_tag() = 0;
  // Records a failed dial through a node for the smart switch.
  virtual void record_node_log_error(const std::string& tag, const std::string& host) = 0;
};

}  // namespace brevanto::controller
