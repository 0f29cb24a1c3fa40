/*
 * Checks which proxy nodes each of three cores can run and the exact text given when one cannot. A
 * small builder turns a protocol config, with optional transport, TLS settings and raw text, into
 * a node. A table then gives each node three expected answers, one per core, and a loop puts the
 * same node to `unsupported_reason` for each core. Messages are compared in full, so rewording one
 * in the domain code breaks the rows that expect it. Rows share no state, so a new one can go
 * anywhere in the table.
 */
#include "domain/core_kind.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

// Fixes the server name and port, which no case depends on, so that a row spells out just what it
// tests. The three optional parts default to absent, and the table relies on the difference
// between an absent part and a present but empty one.
ProxyNode node(ProtocolConfig config, std::optional<Transport> transport = std::nullopt,
               std::optional<TlsConfig> tls = std::nullopt, std::optional<std::string> raw = std::nullopt) {
  // Braced initialisers run in the order they are written, so `protocol_of(config)` reads the
  // config before `std::move(config)` takes it away. If `config` came ahead of `protocol`, the
  // protocol would be derived from a moved-from value.
  return ProxyNode{.server = "s",
                   .protocol = protocol_of(config),
                   .port = 1,
                   .tls = std::move(tls),
                   .transport = std::move(transport),
                   .config = std::move(config),
                   .raw = std::move(raw)};
}

// Parsing trims surrounding white space and ignores case, so `"  XRay\n"` is still Xray. There is
// no failure result for a caller to handle.
TEST(ParseCoreKind, NamesXrayAndMihomoAndElseSingbox) {
  EXPECT_EQ(parse_core_kind("  XRay\n"), CoreKind::Xray);
  EXPECT_EQ(parse_core_kind("MIHOMO"), CoreKind::Mihomo);
  // An empty string and an unknown name such as `clash` give the same answer as sing-box's own two
  // spellings, so a caller cannot tell a fallback from a deliberate choice.
  for (std::string_view text : {"sing-box", "singbox", "", "clash"})
    EXPECT_EQ(parse_core_kind(text), CoreKind::Singbox);
  // The plain text and the display name come from separate functions. The display name of sing-box
  // carries its hyphen, and the loop above shows that this spelling parses back to the same core.
  EXPECT_EQ(core_kind_text(CoreKind::Xray), "xray");
  EXPECT_EQ(core_kind_display_name(CoreKind::Singbox), "sing-box");
}

// One reason comes back even when a node breaks several rules of a core, so the order of the
// checks is part of the result. REALITY over http is such a node for Xray: it breaks both the
// REALITY transport rule and the rule on the removed http transport, and the REALITY text is
// expected.
TEST(UnsupportedReason, GivesEachCoresFirstRuleThatApplies) {
  // The key is present but empty. Xray still refuses this over ws and http with its REALITY text,
  // so an empty key does not switch the rule off.
  const TlsConfig reality{.enabled = true, .reality_public_key = ""};
  // The masque rows vary address, mode and congestion control, with good and bad values, and
  // expect this one text from sing-box throughout. Its refusal hangs on the protocol, not on the
  // fields.
  constexpr std::string_view k_singbox_masque =
      "masque 协议 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 mihomo，或切换 "
      "mihomo 内核即可使用）";
  // A vmess row and a trojan row both expect this text, so here the refusal follows from the
  // transport, whichever protocol uses it.
  constexpr std::string_view k_singbox_tcp_http =
      "sing-box 无 TCP 的 HTTP 伪装传输：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray 或 "
      "mihomo，或切换 Xray / mihomo 内核即可使用）";
  // Names are matched against this list after trimming and without regard to case: ` BBR ` passes
  // for tuic, while `bbr2` is refused. Masque shares the text, and its `reno` is refused too, not
  // taken as short for `new_reno`.
  constexpr std::string_view k_mihomo_congestion =
      "mihomo 不支持该拥塞控制算法（仅 cubic/new_reno/bbr_meta_v1/bbr_meta_v2/bbr）";
  // Leaving the transport out satisfies Xray's REALITY rule just as grpc does, so an absent
  // transport must not be treated as an unsupported one.
  const ProxyNode vless = node(proto::Vless{.uuid = "u"}, std::nullopt, reality);
  // The method is an AEAD one, so the cipher rules stay quiet and the refusals come from
  // `shadow_tls` alone. There is also no raw text, which is why mihomo's expected answer asks for
  // it.
  const ProxyNode shadow_tls_ss =
      node(proto::Shadowsocks{.method = "aes-128-gcm",
                              .password = "p",
                              .shadow_tls = ShadowTlsOpts{.host = "h", .password = "p", .version = 3}});
  // Inside this struct `node` names the member, but the rows below are written in the enclosing
  // scope, where `node(...)` still calls the builder.
  struct Case {
    std::string_view name;
    ProxyNode node;
    // An empty optional means that the core accepts the node. A row must write `{}` for that,
    // because `""` would make an optional holding an empty reason, which does not equal
    // acceptance.
    std::optional<std::string_view> singbox, xray, mihomo;
  };
  const Case cases[] = {
      {"plain trojan", node(proto::Trojan{.password = "p"}), {}, {}, {}},
      {"unknown with its text",
       node(proto::Unknown{}, std::nullopt, std::nullopt, "{type: ssr}"),
       "未建模类型：仅 mihomo 支持原文透传（多核模式可委托 mihomo）",
       "Xray 不支持该协议",
       {}},
      {"unknown without text", node(proto::Unknown{}), "未建模类型：仅 mihomo 支持原文透传（多核模式可委托 mihomo）",
       "Xray 不支持该协议", "mihomo 不支持该协议"},
      {"reality over grpc", node(proto::Vless{.uuid = "u"}, transport::Grpc{}, reality), {}, {}, {}},
      {"reality over ws",
       node(proto::Vless{.uuid = "u"}, transport::Ws{}, reality),
       {},
       "Xray 的 REALITY 仅支持 tcp/grpc/xhttp 传输",
       {}},
      {"reality over http",
       node(proto::Vless{.uuid = "u"}, transport::Http{}, reality),
       {},
       "Xray 的 REALITY 仅支持 tcp/grpc/xhttp 传输",
       {}},
      {"reality without transport", vless, {}, {}, {}},
      {"http transport",
       node(proto::Vmess{.uuid = "u"}, transport::Http{}),
       {},
       "Xray v26 已在配置层移除 h2/http 传输",
       {}},
      {"hysteria2 obfs",
       node(proto::Hysteria2{.password = "p", .obfs = "salamander"}),
       {},
       "Xray 的 hysteria2 传输无 obfs 字段",
       {}},
      {"hysteria2 empty obfs", node(proto::Hysteria2{.password = "p", .obfs = ""}), {}, {}, {}},
      // salamander is the one obfuscation either core knows; another stops the whole document.
      {"hysteria2 obfs no core knows",
       node(proto::Hysteria2{.password = "p", .obfs = "Salamander", .obfs_password = "o"}),
       "sing-box 的 hysteria2 仅支持 salamander 混淆",
       "Xray 的 hysteria2 传输无 obfs 字段",
       "mihomo 的 hysteria2 仅支持 salamander 混淆"},
      // Without its password sing-box is given no obfuscation at all.
      {"hysteria2 obfs without its password", node(proto::Hysteria2{.password = "p", .obfs = "none"}), {},
       "Xray 的 hysteria2 传输无 obfs 字段", "mihomo 的 hysteria2 仅支持 salamander 混淆"},
      {"ss with shadow-tls",
       shadow_tls_ss,
       {},
       "Xray 不支持 ss+shadow-tls 组合",
       "ss+shadow-tls 组合需原文透传（模型重建暂不支持）"},
      {"ss stream cipher",
       node(proto::Shadowsocks{.method = "aes-256-cfb", .password = "p"}),
       {},
       "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密",
       {}},
      // Xray reads the method in any case; sing-box and mihomo only as listed.
      {"ss capital aead", node(proto::Shadowsocks{.method = "AES-256-GCM", .password = "p"}),
       "sing-box 不支持该 shadowsocks 加密方式", {}, "mihomo 不支持该 shadowsocks 加密方式"},
      {"ss bf-cfb", node(proto::Shadowsocks{.method = "bf-cfb", .password = "p"}),
       "sing-box 不支持该 shadowsocks 加密方式", "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密",
       "mihomo 不支持该 shadowsocks 加密方式"},
      {"ss bf-cfb with text", node(proto::Shadowsocks{.method = "bf-cfb", .password = "p"}, std::nullopt, std::nullopt, "{}"),
       "sing-box 不支持该 shadowsocks 加密方式", "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密",
       "mihomo 不支持该 shadowsocks 加密方式"},
      {"ss plugin", node(proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "obfs-local"}), {},
       "Xray 不支持 SIP003 插件（shadowsocks 插件节点）", {}},
      {"ss plugin sing-box lacks", node(proto::Shadowsocks{.method = "aes-128-gcm", .password = "p", .plugin = "kcptun"}),
       "sing-box 仅支持 obfs-local / v2ray-plugin 插件", "Xray 不支持 SIP003 插件（shadowsocks 插件节点）", {}},
      {"vmess unknown security", node(proto::Vmess{.uuid = "u", .security = "unknown-cipher"}),
       "sing-box 不支持该 vmess 加密方式", "Xray 不支持该 vmess 加密方式", "mihomo 不支持该 vmess 加密方式"},
      // Every core reads it as its default ("auto").
      {"vmess empty security", node(proto::Vmess{.uuid = "u", .security = ""}), {}, {}, {}},
      {"vless flow in other case and spaces", node(proto::Vless{.uuid = "u", .flow = " XTLS-RPRX-Vision "}), {}, {}, {}},
      {"vless flow no core runs any more", node(proto::Vless{.uuid = "u", .flow = "xtls-rprx-direct"}),
       "sing-box 不支持该 vless flow（仅 xtls-rprx-vision）",
       "Xray 不支持该 vless flow（仅 xtls-rprx-vision / xtls-rprx-vision-udp443）",
       "mihomo 不支持该 vless flow（仅 xtls-rprx-vision）"},
      {"vless vision for QUIC to 443", node(proto::Vless{.uuid = "u", .flow = "Xtls-Rprx-Vision-Udp443"}),
       "sing-box 不支持该 vless flow（仅 xtls-rprx-vision）", {}, "mihomo 不支持该 vless flow（仅 xtls-rprx-vision）"},
      {"vless blank flow", node(proto::Vless{.uuid = "u", .flow = " "}), {}, {}, {}},
      // sing-box has no TCP dressed as HTTP requests; mihomo's Trojan only ws and grpc.
      {"vmess tcp with the http header", node(proto::Vmess{.uuid = "u"}, transport::TcpHttp{}), k_singbox_tcp_http, {},
       {}},
      {"trojan tcp with the http header", node(proto::Trojan{.password = "p"}, transport::TcpHttp{}),
       k_singbox_tcp_http, {}, "mihomo 的 trojan 仅支持 tcp/ws/grpc 传输"},
      {"trojan h2", node(proto::Trojan{.password = "p"}, transport::Http{}), {}, "Xray v26 已在配置层移除 h2/http 传输",
       "mihomo 的 trojan 仅支持 tcp/ws/grpc 传输"},
      // mihomo's Trojan always speaks TLS; the source's plain Trojan is kept.
      {"trojan with tls turned off", node(proto::Trojan{.password = "p"}, std::nullopt, TlsConfig{}), {}, {},
       "mihomo 的 trojan 不能关闭 TLS"},
      {"tuic congestion control in another case", node(proto::Tuic{.congestion_control = " BBR "}), {},
       "Xray 不支持该协议", {}},
      {"tuic congestion control mihomo lacks", node(proto::Tuic{.congestion_control = "bbr2"}), {},
       "Xray 不支持该协议", k_mihomo_congestion},
      {"masque congestion control mihomo lacks",
       node(proto::Masque{.ip = "172.16.0.2", .congestion_controller = "reno"}), k_singbox_masque,
       "Xray 不支持该协议", k_mihomo_congestion},
      {"masque quic with an IPv6 prefix",
       node(proto::Masque{.private_key = "k", .public_key = "p", .ipv6 = "fd00::2/128", .network = "QUIC"}),
       k_singbox_masque, "Xray 不支持该协议", {}},
      {"masque h3-l4proxy", node(proto::Masque{.ip = "172.16.0.2", .network = "h3-l4proxy"}), k_singbox_masque,
       "Xray 不支持该协议", "mihomo 的 masque 仅支持 quic（默认）与 h2 模式"},
      {"masque without an address", node(proto::Masque{.ip = " ", .network = "h2"}), k_singbox_masque,
       "Xray 不支持该协议", "mihomo 的 masque 需要本地 ip 或 ipv6 地址"},
      {"masque IPv6 in ip", node(proto::Masque{.ip = "fd00::2"}), k_singbox_masque, "Xray 不支持该协议",
       "masque 本地地址不是有效的 IP 地址或前缀"},
      {"vmess legacy security", node(proto::Vmess{.uuid = "u", .security = "aes-128-ctr"}), {},
       "Xray 不支持该 vmess 加密方式", {}},
      {"vmess id Xray cannot map", node(proto::Vmess{.uuid = "a1a1b2b2-c3c3-d4d4-e5e5-f6f6g7h7h8h8"}), {},
       "Xray 的用户 id 须为 UUID 或 1–30 字节的文本", {}},
      {"vless empty id", node(proto::Vless{.uuid = ""}), {}, "Xray 的用户 id 须为 UUID 或 1–30 字节的文本", {}},
      {"wireguard bad prefix", node(proto::WireGuard{.local_address = {"10.0.0.2/33"}}),
       "wireguard 本地地址不是有效的 IP 前缀", "wireguard 本地地址不是有效的 IP 前缀",
       "wireguard 本地地址不是有效的 IP 前缀"},
      {"wireguard bare addresses", node(proto::WireGuard{.local_address = {"10.0.0.2", "fd00::2"}}), {}, {}, {}},
      {"snell", node(proto::Snell{.psk = "k", .version = 4}),
       "snell 协议 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 mihomo，或切换 "
       "mihomo 内核即可使用）",
       "Xray 不支持该协议", {}},
      {"ss 2022", node(proto::Shadowsocks{.method = "2022-blake3-aes-128-gcm", .password = "p"}), {}, {}, {}},
      {"xhttp",
       node(proto::Vless{.uuid = "u"}, transport::Xhttp{}),
       "xhttp 传输 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray，或切换 Xray "
       "内核即可使用）",
       {},
       "mihomo 的 xhttp 传输需原文透传（模型重建暂不支持）"},
      {"xhttp with text", node(proto::Vless{.uuid = "u"}, transport::Xhttp{}, std::nullopt, "{}"), "xhttp 传输 sing-box 不支持：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray，或切换 Xray "
       "内核即可使用）", {}, {}},
      {"naive", node(proto::Naive{}), {}, "Xray 不支持该协议", "mihomo 不支持该协议"},
      {"naive with text",
       node(proto::Naive{}, std::nullopt, std::nullopt, "{}"),
       {},
       "Xray 不支持该协议",
       "mihomo 无 naive 类型出站（内核不支持）"},
      {"shadowtls with text",
       node(proto::ShadowTls{.version = 3}, std::nullopt, std::nullopt, "{}"),
       {},
       "Xray 不支持该协议",
       "mihomo 无独立 shadow-tls 类型出站（仅可作 ss 插件，需原文透传）"},
      {"tor with text",
       node(proto::Tor{}, std::nullopt, std::nullopt, "{}"),
       {},
       "Xray 不支持该协议",
       "mihomo 无 tor 类型出站（内核不支持）"},
      {"wireguard", node(proto::WireGuard{}), {}, {}, {}},
      {"tuic", node(proto::Tuic{}), {}, "Xray 不支持该协议", {}},
      {"hysteria with both rates", node(proto::Hysteria{.auth = "a", .up_mbps = 10, .down_mbps = 50}), {},
       "Xray 不支持该协议", {}},
      {"hysteria without its down rate", node(proto::Hysteria{.auth = "a", .up_mbps = 10}), {}, "Xray 不支持该协议",
       "mihomo 的 hysteria 需要上下行带宽（up/down）"},
      {"hysteria held as raw text", node(proto::Hysteria{.auth = "a"}, std::nullopt, std::nullopt, "{}"), {},
       "Xray 不支持该协议", {}},
  };
  for (const auto& c : cases) {
    // The trace lasts until the end of the iteration and puts the row's name into a failure
    // message. Without it a failure would not say which row it belongs to.
    SCOPED_TRACE(c.name);
    // Two optionals are equal when both are empty or both hold equal text, so a missing reason, an
    // unwanted one and a wrongly worded one all fail here. `EXPECT_EQ` carries on after a failure,
    // so one run shows the answers of all three cores.
    EXPECT_EQ(unsupported_reason(CoreKind::Singbox, c.node), c.singbox);
    EXPECT_EQ(unsupported_reason(CoreKind::Xray, c.node), c.xray);
    EXPECT_EQ(unsupported_reason(CoreKind::Mihomo, c.node), c.mihomo);
  }
}

}  // namespace
}  // namespace brevanto
