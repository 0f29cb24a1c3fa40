// The proxy cores the program drives and what each can run: each refuses some
// protocols, transports, combinations and values (ciphers, ids, prefixes),
// each with a fixed reason the UI shows as it stands.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/node.hpp"

namespace brevanto {

enum class CoreKind : std::uint8_t { Singbox, Xray, Mihomo };

// Every fixed text of one core kind, in one row per kind.
struct CoreKindTexts {
  std::string_view text;              // "singbox": settings, arguments and reports
  std::string_view display_name;      // "sing-box": the word messages put in front of a core
  std::string_view executable;        // "sing-box": the file in bin/ and the core log's source name
  std::string_view version_argument;  // "version": what makes the core print its version
  std::string_view version_prefix;    // "sing-box version ": what that line starts with
  std::string_view version_file;      // "version.txt": the shipped core's version note
};

const CoreKindTexts& core_kind_texts(CoreKind kind);

// "singbox", "xray", "mihomo": how settings, arguments and reports name a core.
std::string_view core_kind_text(CoreKind kind);
// "sing-box", "Xray", "mihomo": the word messages put in front of a core.
std::string_view core_kind_display_name(CoreKind kind);

// Trimmed and ASCII-lower-cased: "xray" and "mihomo" name those cores, every
// other text sing-box.
CoreKind parse_core_kind(std::string_view text);

// The protocols Xray carries at all.
bool is_xray_protocol(Protocol protocol);

// Nothing when `kind` can run `node`, otherwise the reason it cannot. Every
// configuration builder leaves such a node out of its core's document with
// this reason, as one value the core refuses stops the whole document; the
// sidecar plan and the node list ask the same (built in core_support.cpp).
std::optional<std::string_view> unsupported_reason(CoreKind kind, const ProxyNode& node);

}  // namespace brevanto
