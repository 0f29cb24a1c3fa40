// The Clash-style controller of the stand-in core (sing-box and mihomo
// modes), and Xray's /debug/vars metrics listener.
#pragma once
#include <optional>
#include <string>

#include "faults.hpp"
#include "net.hpp"

namespace stand_in {

// Listens at the configuration's controller address; the error names it.
std::optional<std::string> start_controller(asio::io_context& io, Hub& hub, const Faults& faults);
// Listens at Xray's metrics address (no secret, as Xray's own).
std::optional<std::string> start_metrics(asio::io_context& io, Hub& hub);

}  // namespace stand_in
