// Kernel selection mode: with `auto_select` `kernel` the core picks the node
// itself, and the program only follows that choice so that
// `current_node_id` (and the page) shows the node the core really uses. The
// status command starts a poll; one runs at a time, two start at least 2 s
// apart, and the poll itself runs on the blocking pool.
#pragma once
#include <chrono>
#include <expected>
#include <string>

#include "domain/app_error.hpp"

namespace brevanto {

class AppHandle;
class AppState;

inline constexpr std::chrono::seconds k_kernel_poll_spacing{2};
inline constexpr std::chrono::milliseconds k_kernel_poll_timeout{800};

// Starts a poll task when the mode is `kernel`, no core transition runs, no
// poll is in flight and the last one started at least 2 s before `now`.
void maybe_poll_kernel_selection(AppHandle& app,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// The poll: follows the core's choice, then marks the poll ended.
void kernel_selection_poll_task(AppHandle& app);

// Asks the running core for its choice in the selector "proxy" (or, under
// Xray without a controller, the busiest node outbound) and stores the
// stored node of that tag as the current node when it differs.
void persist_kernel_selection(AppState& state);

std::expected<bool, AppError> current_node_differs(AppState& state, const std::string& node_id);
std::expected<void, AppError> store_current_node_id(AppState& state, const std::string& node_id);

}  // namespace brevanto
