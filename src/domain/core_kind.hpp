// The proxy cores the program drives and what each can run: sing-box runs
// every modelled node, Xray and mihomo refuse some protocols, transports and
// combinations, each with a fixed reason the UI shows as it stands.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/node.hpp"

namespace brevanto {

enum class CoreKind : std::uint8_t { Singbox, Xray, Mihomo };

// "singbox", "xray", "mihomo": how settings, arguments and reports name a core.
std::string_view core_kind_text(CoreKind kind);
// "sing-box", "Xray", "mihomo": the word messages put in front of a core.
std::string_view core_kind_display_name(CoreKind kind);

// Trimmed and ASCII-lower-cased: "xray" and "mihomo" name those cores, every
// other text sing-box.
CoreKind parse_core_kind(std::string_view text);

// The protocols Xray carries at all.
bool is_xray_protocol(Protocol protocol);

// Nothing when `kind` can run `node`, otherwise the reason it cannot.
std::optional<std::string_view> unsupported_reason(CoreKind kind, const ProxyNode& node);

}  // namespace brevanto
