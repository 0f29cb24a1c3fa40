#include "domain/core_support.hpp"

#include <algorithm>
#include <span>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "domain/core_kind.hpp"
#include "domain/dns_server_address.hpp"
#include "domain/parse_result_json.hpp"
#include "json/text_writer.hpp"

namespace brevanto {
namespace {

// The values each core's configuration reader accepts (its published
// documentation; /CORES.md of the developers' notes gathers them). A value
// outside its list makes the core refuse the whole document.
constexpr std::string_view k_singbox_vmess_security[] = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305",
                                                         "aes-128-ctr"};
// mihomo runs VMess through the same library as sing-box.
constexpr auto& k_mihomo_vmess_cipher = k_singbox_vmess_security;
constexpr std::string_view k_xray_vmess_security[] = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"};

constexpr std::string_view k_singbox_shadowsocks_methods[] = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "none",                    "aes-128-gcm",             "aes-192-gcm",
    "aes-256-gcm",             "chacha20-ietf-poly1305",  "xchacha20-ietf-poly1305",
    "aes-128-ctr",             "aes-192-ctr",             "aes-256-ctr",
    "aes-128-cfb",             "aes-192-cfb",             "aes-256-cfb",
    "rc4-md5",                 "chacha20-ietf",           "xchacha20"};
// Xray reads the method in any case and knows these spellings of each.
constexpr std::string_view k_xray_shadowsocks_methods[] = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "aes-128-gcm",             "aead_aes_128_gcm",        "aes-256-gcm",
    "aead_aes_256_gcm",        "chacha20-poly1305",       "chacha20-ietf-poly1305",
    "aead_chacha20_poly1305",  "xchacha20-poly1305",      "xchacha20-ietf-poly1305",
    "aead_xchacha20_poly1305", "none",                    "plain"};
constexpr std::string_view k_mihomo_shadowsocks_ciphers[] = {
    "aes-128-ctr",          "aes-192-ctr",          "aes-256-ctr",          "aes-128-cfb",
    "aes-192-cfb",          "aes-256-cfb",          "aes-128-gcm",          "aes-192-gcm",
    "aes-256-gcm",          "aes-128-ccm",          "aes-192-ccm",          "aes-256-ccm",
    "aes-128-gcm-siv",      "aes-256-gcm-siv",      "chacha20-ietf",        "chacha20",
    "xchacha20",            "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "chacha8-ietf-poly1305",
    "xchacha8-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305",
    "lea-128-gcm",          "lea-192-gcm",          "lea-256-gcm",          "rabbit128-poly1305",
    "aegis-128l",           "aegis-256",            "aez-384",              "deoxys-ii-256-128",
    "rc4-md5",              "none"};

// The VLESS flows mihomo runs: the schema it publishes lists the three older
// XTLS flows too, marked as no longer supported.
constexpr std::string_view k_mihomo_vless_flows[] = {"xtls-rprx-vision"};

// sing-box runs Vision only and refuses a document naming another flow.
constexpr std::string_view k_singbox_vless_flows[] = {"xtls-rprx-vision"};

// The QUIC congestion controllers mihomo's TUIC and MASQUE entries take.
constexpr std::string_view k_mihomo_congestion_controllers[] = {"cubic", "new_reno", "bbr_meta_v1", "bbr_meta_v2",
                                                                "bbr"};

// Xray refuses a document naming any other flow (the older XTLS flows were
// removed); the suffix lets Vision carry QUIC to port 443.
constexpr std::string_view k_xray_vless_flows[] = {"xtls-rprx-vision", "xtls-rprx-vision-udp443"};

bool listed(std::span<const std::string_view> values, std::string_view value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// An empty VMess security is every core's default ("auto"; the mihomo
// builder writes it out, as mihomo requires the key); any other value must be
// one the core lists.
bool vmess_security_listed(std::span<const std::string_view> values, std::string_view security) {
  return security.empty() || listed(values, security);
}

bool not_blank(const std::optional<std::string>& text) { return text && !trim_unicode_space(*text).empty(); }

// A document naming another Hysteria 2 obfuscation than salamander is
// refused whole.
bool hysteria2_obfs_unknown(const ProxyNode& node, bool needs_password) {
  const auto* hy2 = std::get_if<proto::Hysteria2>(&node.config);
  if (hy2 == nullptr) return false;
  const auto obfs = hysteria2_written_obfs(*hy2, needs_password);
  return obfs && *obfs != "salamander";
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 8-4-4-4-12 hex digits, or the 32 digits without dashes.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return std::all_of(text.begin(), text.end(), is_hex_digit);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

// Xray takes a UUID, or a text of 1 to 30 bytes that it maps to a UUID itself.
bool is_xray_user_id(std::string_view id) { return is_uuid_text(id) || (!id.empty() && id.size() <= 30); }

// An address of IP `family` (4 or 6), alone or as a prefix.
bool is_address_or_prefix(std::string_view stored, int family) {
  const auto prefix = wireguard_interface_prefix(stored);
  if (!prefix) return false;
  const auto address = std::string_view(*prefix).substr(0, prefix->find('/'));
  return family == 4 ? is_ipv4_literal(address) : is_ipv6_literal(address);
}

bool wireguard_prefixes_valid(const ProxyNode& node) {
  const auto* wg = std::get_if<proto::WireGuard>(&node.config);
  if (wg == nullptr) return true;
  return std::all_of(wg->local_address.begin(), wg->local_address.end(),
                     [](const std::string& text) { return wireguard_interface_prefix(text).has_value(); });
}

template <class T>
bool has_transport(const ProxyNode& node) {
  return node.transport && std::holds_alternative<T>(*node.transport);
}

bool has_xhttp(const ProxyNode& node) { return has_transport<transport::Xhttp>(node); }

bool vless_flow_listed(const ProxyNode& node, std::span<const std::string_view> flows) {
  const auto* vless = std::get_if<proto::Vless>(&node.config);
  if (vless == nullptr) return true;
  const auto flow = normalized_vless_flow(vless->flow);
  return flow.empty() || listed(flows, flow);
}

std::optional<std::string_view> singbox_reason(const ProxyNode& node) {
  if (node.protocol == Protocol::Unknown) return "未建模类型：仅 mihomo 支持原文透传（多核模式可委托 mihomo）";
  if (has_xhttp(node))
    return "xhttp 传输 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray，或切换 Xray "
           "内核即可使用）";
  if (node.protocol == Protocol::Masque)
    return "masque 协议 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 mihomo，或切换 "
           "mihomo 内核即可使用）";
  if (node.protocol == Protocol::Snell)
    return "snell 协议 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 mihomo，或切换 "
           "mihomo 内核即可使用）";
  // sing-box's `http` transport is HTTP/2 (or a bare HTTP/1.1 exchange), not
  // the request look these servers wait for.
  if (has_transport<transport::TcpHttp>(node))
    return "sing-box 无 TCP 的 HTTP 伪装传输：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray 或 "
           "mihomo，或切换 Xray / mihomo 内核即可使用）";
  if (!vless_flow_listed(node, k_singbox_vless_flows)) return "sing-box 不支持该 vless flow（仅 xtls-rprx-vision）";
  if (const auto* ss = std::get_if<proto::Shadowsocks>(&node.config)) {
    if (!listed(k_singbox_shadowsocks_methods, ss->method)) return "sing-box 不支持该 shadowsocks 加密方式";
    // With shadow-tls the carrier outbound does the plugin's work.
    const bool known_plugin = ss->plugin && (*ss->plugin == "obfs-local" || *ss->plugin == "v2ray-plugin");
    if (!ss->shadow_tls && not_blank(ss->plugin) && !known_plugin)
      return "sing-box 仅支持 obfs-local / v2ray-plugin 插件";
  }
  if (const auto* vmess = std::get_if<proto::Vmess>(&node.config);
      vmess && !vmess_security_listed(k_singbox_vmess_security, vmess->security))
    return "sing-box 不支持该 vmess 加密方式";
  if (hysteria2_obfs_unknown(node, true)) return "sing-box 的 hysteria2 仅支持 salamander 混淆";
  if (!wireguard_prefixes_valid(node)) return "wireguard 本地地址不是有效的 IP 前缀";
  return std::nullopt;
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
  if (has_transport<transport::Http>(node)) return "Xray v26 已在配置层移除 h2/http 传输";
  if (const auto* ss = std::get_if<proto::Shadowsocks>(&node.config)) {
    if (ss->shadow_tls) return "Xray 不支持 ss+shadow-tls 组合";
    // Written as plain Shadowsocks it would connect without its layer.
    if (not_blank(ss->plugin)) return "Xray 不支持 SIP003 插件（shadowsocks 插件节点）";
    if (!listed(k_xray_shadowsocks_methods, ascii_lower(ss->method))) return "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密";
  }
  if (const auto* vmess = std::get_if<proto::Vmess>(&node.config)) {
    if (!vmess_security_listed(k_xray_vmess_security, ascii_lower(vmess->security))) return "Xray 不支持该 vmess 加密方式";
    if (!is_xray_user_id(vmess->uuid)) return "Xray 的用户 id 须为 UUID 或 1–30 字节的文本";
  }
  if (const auto* vless = std::get_if<proto::Vless>(&node.config)) {
    if (!is_xray_user_id(vless->uuid)) return "Xray 的用户 id 须为 UUID 或 1–30 字节的文本";
    if (!vless_flow_listed(node, k_xray_vless_flows))
      return "Xray 不支持该 vless flow（仅 xtls-rprx-vision / xtls-rprx-vision-udp443）";
  }
  if (!wireguard_prefixes_valid(node)) return "wireguard 本地地址不是有效的 IP 前缀";
  return std::nullopt;
}

// What the mihomo document would carry of a node's values: a raw entry holds
// the same cipher and addresses the model was read from.
std::optional<std::string_view> mihomo_value_reason(const ProxyNode& node) {
  if (const auto* ss = std::get_if<proto::Shadowsocks>(&node.config);
      ss && !listed(k_mihomo_shadowsocks_ciphers, ss->method))
    return "mihomo 不支持该 shadowsocks 加密方式";
  if (const auto* vmess = std::get_if<proto::Vmess>(&node.config);
      vmess && !vmess_security_listed(k_mihomo_vmess_cipher, vmess->security))
    return "mihomo 不支持该 vmess 加密方式";
  if (!vless_flow_listed(node, k_mihomo_vless_flows)) return "mihomo 不支持该 vless flow（仅 xtls-rprx-vision）";
  // mihomo's Trojan dials plain TLS for any network but ws and grpc: the
  // node would reach its server without the layer it waits for.
  if (node.protocol == Protocol::Trojan &&
      (has_transport<transport::Http>(node) || has_transport<transport::TcpHttp>(node)))
    return "mihomo 的 trojan 仅支持 tcp/ws/grpc 传输";
  // mihomo's Trojan always speaks TLS; a node whose source turned it off
  // would send a TLS hello to a plain server.
  if (node.protocol == Protocol::Trojan && node.tls && !node.tls->enabled)
    return "mihomo 的 trojan 不能关闭 TLS";
  if (hysteria2_obfs_unknown(node, false)) return "mihomo 的 hysteria2 仅支持 salamander 混淆";
  if (const auto* tuic = std::get_if<proto::Tuic>(&node.config);
      tuic && !mihomo_congestion_controller(tuic->congestion_control))
    return "mihomo 不支持该拥塞控制算法（仅 cubic/new_reno/bbr_meta_v1/bbr_meta_v2/bbr）";
  if (const auto* masque = std::get_if<proto::Masque>(&node.config)) {
    if (!mihomo_masque_network(masque->network)) return "mihomo 的 masque 仅支持 quic（默认）与 h2 模式";
    if (!mihomo_congestion_controller(masque->congestion_controller))
      return "mihomo 不支持该拥塞控制算法（仅 cubic/new_reno/bbr_meta_v1/bbr_meta_v2/bbr）";
    const bool ipv4 = not_blank(masque->ip), ipv6 = not_blank(masque->ipv6);
    if (!ipv4 && !ipv6) return "mihomo 的 masque 需要本地 ip 或 ipv6 地址";
    if ((ipv4 && !is_address_or_prefix(*masque->ip, 4)) || (ipv6 && !is_address_or_prefix(*masque->ipv6, 6)))
      return "masque 本地地址不是有效的 IP 地址或前缀";
  }
  if (!wireguard_prefixes_valid(node)) return "wireguard 本地地址不是有效的 IP 前缀";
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
        return mihomo_value_reason(node);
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
  if (has_xhttp(node)) return "mihomo 的 xhttp 传输需原文透传（模型重建暂不支持）";
  // mihomo requires both rates of a Hysteria entry; a raw entry carries its own.
  if (const auto* hy = std::get_if<proto::Hysteria>(&node.config); hy && (!hy->up_mbps || !hy->down_mbps))
    return "mihomo 的 hysteria 需要上下行带宽（up/down）";
  return mihomo_value_reason(node);
}

template <class T, class Write>
void write_per_core(json::TextWriter& w, const PerCore<T>& values, Write write) {
  w.begin_object();
  w.key("singbox");
  write(values.singbox);
  w.key("mihomo");
  write(values.mihomo);
  w.key("xray");
  write(values.xray);
  w.end_object();
}

}  // namespace

std::optional<std::string> wireguard_interface_prefix(std::string_view stored) {
  const auto text = trim_unicode_space(stored);
  if (is_ipv4_literal(text)) return std::string(text) + "/32";
  if (is_ipv6_literal(text)) return std::string(text) + "/128";
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto address = text.substr(0, slash);
  const auto length = text.substr(slash + 1);
  // The cores' readers take no sign and no leading zero in the length.
  if (length.empty() || length.front() == '+' || (length.size() > 1 && length.front() == '0')) return std::nullopt;
  const bool valid = is_ipv4_literal(address) ? parse_decimal(length, 32).has_value()
                                              : is_ipv6_literal(address) && parse_decimal(length, 128).has_value();
  if (!valid) return std::nullopt;
  return std::string(text);
}

std::string normalized_vless_flow(const std::optional<std::string>& flow) {
  return flow ? ascii_lower(trim_unicode_space(*flow)) : std::string();
}

std::optional<std::string_view> hysteria2_written_obfs(const proto::Hysteria2& hy2, bool needs_password) {
  if (!not_blank(hy2.obfs)) return std::nullopt;
  if (needs_password && (!hy2.obfs_password || hy2.obfs_password->empty())) return std::nullopt;
  return trim_unicode_space(*hy2.obfs);
}

std::optional<std::optional<std::string>> mihomo_congestion_controller(const std::optional<std::string>& name) {
  if (!not_blank(name)) return std::optional<std::string>{};
  auto known = known_lower_name(*name, k_mihomo_congestion_controllers);
  if (!known) return std::nullopt;
  return std::optional<std::string>{std::move(*known)};
}

std::optional<std::optional<std::string_view>> mihomo_masque_network(const std::optional<std::string>& network) {
  const auto mode = network ? ascii_lower(trim_unicode_space(*network)) : std::string();
  if (mode.empty() || mode == "quic") return std::optional<std::string_view>{};
  if (mode == "h2") return std::optional<std::string_view>{"h2"};
  return std::nullopt;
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

std::string core_support_to_json(const SubscriptionCoreSupport& report) {
  json::TextWriter w;
  w.begin_object();
  w.key("format");
  serialize_subscription_format(w, report.format);
  w.key("total_entries");
  w.unsigned_int(report.total_entries);
  w.key("recognized");
  w.unsigned_int(report.recognized);
  w.key("cores");
  write_per_core(w, report.cores, [&](std::uint64_t n) { w.unsigned_int(n); });
  w.key("unsupported");
  write_per_core(w, report.unsupported, [&](const std::vector<UnsupportedEntry>& entries) {
    w.begin_array();
    for (const auto& entry : entries) {
      w.begin_object();
      w.key("name");
      w.string(entry.name);
      w.key("type_label");
      w.string(entry.type_label);
      w.key("reason");
      w.string(entry.reason);
      w.end_object();
    }
    w.end_array();
  });
  w.key("skipped");
  serialize_skipped_entries_json(w, report.skipped);
  w.end_object();
  return w.take();
}

}  // namespace brevanto
