// The running main core's controller: the client of its Clash-style API, or
// the metrics page of Xray, never both. The core transitions fill it after a
// start and empty it at a stop, clearing the shared `alive` flag so every copy
// handed out sees the core gone. Its mutex is only ever held for a copy or a
// swap, never while another lock is taken.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "controller/client.hpp"
#include "controller/xray_metrics.hpp"

namespace brevanto {

struct ControllerSlot {
  std::mutex mutex;
  std::optional<controller::ClashApiClient> client;
  std::optional<controller::XrayMetricsEndpoint> xray;
  // Connections in the last snapshot the traffic view took in.
  std::atomic<std::uint64_t> connection_count{0};
};

}  // namespace brevanto
