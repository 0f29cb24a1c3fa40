#include "domain/core_kind.hpp"

#include <algorithm>
#include <string>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto {
namespace {

std::optional<std::string_view> singbox_reason(const ProxyNode& node) {
  if (node.protocol == Protocol::Unknown) return "未建模类型：仅 mihomo 支持原文透传（多核模式可委托 mihomo）";
  return std::nullopt;
}

bool is_xray_shadowsocks_method(std::string_view method) {
  static constexpr std::string_view k_methods[] = {
      "none",
      "plain",
      "aes-128-gcm",
      "aes-256-gcm",
      "aead_aes_128_gcm",
      "aead_aes_256_gcm",
      "chacha20-poly1305",
      "chacha20-ietf-poly1305",
      "aead_chacha20_poly1305",
  };
  const auto lower = ascii_lower(method);
  return lower.starts_with("2022-blake3-") ||
         std::find(std::begin(k_methods), std::end(k_methods), lower) != std::end(k_methods);
}

std::optional<std::string_view> xray_reason(const ProxyNode& node) {
  if (!is_xray_protocol(node.protocol)) return "Xray 不支持该协议";
  const bool reality = node.tls && node.tls->enabled && node.tls->reality_public_key;
  const bool reality_breaking_transport =
      node.transport && (std::holds_alternative<transport::Ws>(*node.transport) ||
                         std::holds_alternative<transport::Http>(*node.transport) ||
                         std::holds_alternative<transport::HttpUpgrade>(*node.transport));
  if (reality && reality_breaking_transport) return "Xray 的 REALITY 仅支持 tcp/grpc/xhttp 传输";
  if (const auto* hy2 = std::get_if<proto::Hysteria2>(&node.config); hy2 && hy2->obfs && !hy2->obfs->empty())
    return "Xray 的 hysteria2 传输无 obfs 字段";
  if (node.transport && std::holds_alternative<transport::Http>(*node.transport))
    return "Xray v26 已在配置层移除 h2/http 传输";
  if (const auto* ss = std::get_if<proto::Shadowsocks>(&node.config)) {
    if (ss->shadow_tls) return "Xray 不支持 ss+shadow-tls 组合";
    if (!is_xray_shadowsocks_method(ss->method)) return "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密";
  }
  return std::nullopt;
}

std::optional<std::string_view> mihomo_reason(const ProxyNode& node) {
  // A node that keeps its imported text is passed through to mihomo as written.
  if (node.raw) {
    switch (node.protocol) {
      case Protocol::ShadowTls:
        return "mihomo 无独立 shadow-tls 类型出站（仅可作 ss 插件，需原文透传）";
      case Protocol::Naive:
        return "mihomo 无 naive 类型出站（内核不支持）";
      case Protocol::Tor:
        return "mihomo 无 tor 类型出站（内核不支持）";
      default:
        return std::nullopt;
    }
  }
  switch (node.protocol) {
    case Protocol::ShadowTls:
    case Protocol::Naive:
    case Protocol::Tor:
    case Protocol::Unknown:
      return "mihomo 不支持该协议";
    default:
      break;
  }
  if (const auto* ss = std::get_if<proto::Shadowsocks>(&node.config); ss && ss->shadow_tls)
    return "ss+shadow-tls 组合需原文透传（模型重建暂不支持）";
  if (node.transport && std::holds_alternative<transport::Xhttp>(*node.transport))
    return "mihomo 的 xhttp 传输需原文透传（模型重建暂不支持）";
  return std::nullopt;
}

}  // namespace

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
    default: return false;
  }
}

std::optional<std::string_view> unsupported_reason(CoreKind kind, const ProxyNode& node) {
  switch (kind) {
    case CoreKind::Xray:
      return xray_reason(node);
    case CoreKind::Mihomo:
      return mihomo_reason(node);
    case CoreKind::Singbox:
      break;
  }
  return singbox_reason(node);
}

}  // namespace brevanto
