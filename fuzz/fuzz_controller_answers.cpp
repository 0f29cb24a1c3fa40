// What a core's controller and configuration files hand the program: every
// decoder must answer without crashing, and a decoded snapshot's rows must
// hold a destination and a node tag (the placeholder at least).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "controller/client.hpp"
#include "controller/log_listener.hpp"
#include "controller/readback.hpp"
#include "controller/xray_metrics.hpp"

using namespace brevanto::controller;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto snapshot = parse_connections_json(text)) {
    for (const auto& row : snapshot->rows)
      if (row.destination.empty() || row.node_tag.empty()) std::abort();
  }
  (void)decode_proxy_body(text);
  (void)decode_delay_body(text);
  (void)decode_dns_query_response(text);
  (void)parse_log_error_line(text);
  (void)parse_xray_counters(text);
  (void)parse_controller_address(text);
  (void)read_singbox_controller(text);
  (void)read_mihomo_controller(text);
  (void)read_xray_inbounds(text);
  return 0;
}
