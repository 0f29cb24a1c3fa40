// The running main core's controller: the client of its Clash-style API, or
// the metrics page of Xray, never both. The core transitions fill it after a
// start and empty it at a stop, clearing the shared `alive` flag so every copy
// handed out sees the core gone. Its mutex is only ever held for a copy or a
// swap, never while another lock is taken.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "controller/client.hpp"
#include "controller/xray_metrics.hpp"

namespace brevanto {
namespace runtime {
struct CoreChild;
}

struct ControllerSlot {
  std::mutex mutex;
  std::optional<controller::ClashApiClient> client;
  std::optional<controller::XrayMetricsEndpoint> xray;
  // The core run the client or endpoint was made for: each run of a core
  // gets its own, even where its address and secret are those of the last.
  std::weak_ptr<runtime::CoreChild> run;
  // Connections in the last snapshot the traffic view took in.
  std::atomic<std::uint64_t> connection_count{0};
};

}  // namespace brevanto
