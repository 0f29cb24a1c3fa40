// The proxy status the UI, the tray and the commands answer: built from the
// runtime record and the stored settings, and kept as the last known copy
// for readers that must not wait on the runtime lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "config/skipped_rule.hpp"
#include "domain/core_state.hpp"
#include "runtime/core_runtime.hpp"
#include "storage/store_data.hpp"

namespace brevanto::runtime {

struct ProxyStatus {
  bool running = false;
  CoreState core_state = CoreState::Stopped;
  bool system_proxy = false;
  bool tun_enabled = false;
  std::string capture_mode = "off";    // "off", "system", "tun"
  std::string outbound_mode = "rule";  // "rule", "global", "direct"
  std::uint16_t mixed_port = 0;        // a custom configuration's port when it has one
  std::uint16_t api_port = 0;
  std::optional<std::string> current_node_id;
  std::optional<std::string> error;
  std::optional<std::string> core_path;
  std::optional<std::string> config_path;
  std::uint64_t upload_speed = 0;  // bytes per second
  std::uint64_t download_speed = 0;
  std::uint64_t upload_total = 0;  // of the last traffic sample; 0 without one
  std::uint64_t download_total = 0;
  std::uint32_t connections = 0;
  bool smart_switch = false;
  std::string auto_select = "off";  // "off", "smart", "kernel"
  std::optional<std::int64_t> core_started_at;  // Unix seconds
  std::string runtime_source = "generated";      // or "singbox" for a custom configuration
  std::optional<std::string> runtime_profile_id;
  std::optional<std::string> runtime_profile_name;
  bool custom_has_clash_api = false;
  bool custom_has_tun = false;
  std::optional<std::uint16_t> custom_inbound_port;
  std::optional<std::uint64_t> core_memory_bytes;
  std::string core_type = "singbox";  // the running core's kind, else the setting
  bool core_elevated = false;
  bool sidecar_running = false;
  std::vector<std::string> sidecar_kinds;
  std::vector<config::SkippedRule> skipped_rules;  // of the running configuration

  bool operator==(const ProxyStatus&) const = default;
};

// The JSON object of 32 keys in declaration order; absent start time,
// profile, custom port and memory figure leave their keys out, the other
// absent texts are null.
std::string proxy_status_json(const ProxyStatus& status);

// The memory figure is read again only when the sample is older than 5 s or
// of another process.
inline constexpr std::chrono::seconds k_memory_sample_max_age{5};

// Builds the status, updating the runtime on the way: processes polled for
// exit, the start time set or cleared, the memory sample refreshed. The
// caller holds `runtime` and `store`.
ProxyStatus build_proxy_status(CoreRuntime& runtime, const StoreData& store, const Clock& clock = system_clock(),
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The `CoreKind` texts of the running sidecars, in order.
std::vector<std::string> running_sidecar_kinds(const std::vector<SidecarCore>& sidecars);

}  // namespace brevanto::runtime
