// Names of the events the program sends to the page besides the program
// events of its subsystems.
#pragma once
#include <string_view>

namespace brevanto {

// The main window's inner size changed: {"width", "height"} in physical pixels.
inline constexpr std::string_view k_window_resized_event = "window:resized";
// Links arrived: a JSON array of URL texts.
inline constexpr std::string_view k_deep_link_urls_event = "deep-link-urls";
// The node list shows other rows than before (nodes, their subscriptions or
// favourite marks changed; measurements have their own event): null.
inline constexpr std::string_view k_nodes_changed_event = "nodes-changed";

}  // namespace brevanto
