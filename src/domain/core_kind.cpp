/*
 * Maps each core kind to one fixed row of texts, which the name getters read, and turns free text
 * back into a kind; the Xray protocol test stands apart from the rows.
 */
#include "domain/core_kind.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {

const CoreKindTexts& core_kind_texts(CoreKind kind) {
  static constexpr CoreKindTexts k_singbox{"singbox", "sing-box", "sing-box", "version", "sing-box version ",
                                           "version.txt"};
  static constexpr CoreKindTexts k_xray{"xray", "Xray", "xray", "-version", "Xray ", "xray-version.txt"};
  static constexpr CoreKindTexts k_mihomo{"mihomo", "mihomo", "mihomo", "-v", "Mihomo Meta ", "mihomo-version.txt"};
  switch (kind) {
    case CoreKind::Xray:
      return k_xray;
    case CoreKind::Mihomo:
      return k_mihomo;
    case CoreKind::Singbox:
      // Leaves the switch for the return below, so a value outside the enum also gets the sing-box
      // row.
      break;
  }
  return k_singbox;
}

std::string_view core_kind_text(CoreKind kind) { return core_kind_texts(kind).text; }

std::string_view core_kind_display_name(CoreKind kind) { return core_kind_texts(kind).display_name; }

CoreKind parse_core_kind(std::string_view text) {
  const auto lower = ascii_lower(trim_unicode_space(text));
  if (lower == "xray") return CoreKind::Xray;
  if (lower == "mihomo") return CoreKind::Mihomo;
  // An empty or misspelt text lands here without an error, while " XRAY " has already matched
  // above.
  return CoreKind::Singbox;
}

bool is_xray_protocol(Protocol protocol) {
  switch (protocol) {
    case Protocol::Shadowsocks:
    case Protocol::Vmess:
    case Protocol::Vless:
    case Protocol::Trojan:
    case Protocol::Hysteria2:
    case Protocol::Socks5:
    case Protocol::Http:
    case Protocol::WireGuard: return true;
    // A protocol added to the enum counts as refused until it is listed above.
    default: return false;
  }
}

}  // namespace brevanto
