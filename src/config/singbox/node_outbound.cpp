// Node outbounds by protocol, their TLS and transport objects, and the
// resolver a node names for its own server.
#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "domain/core_kind.hpp"
#include "domain/core_support.hpp"
#include "domain/digest.hpp"

namespace brevanto::config {

namespace {

// The names a node's fingerprint is matched against. A name added here is written into the
// document as it stands, so the core must know it.
constexpr std::array<std::string_view, 14> k_utls_fingerprints = {
    "chrome", "firefox", "edge",       "safari",         "360",          "qq",       "ios", "android",
    "random", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk"};
// TUIC's congestion controls and UDP relay modes as sing-box names them.
constexpr std::string_view k_tuic_congestion_controls[] = {"cubic", "new_reno", "bbr"};
constexpr std::string_view k_tuic_udp_relay_modes[] = {"native", "quic"};

// The last three protocols have no type here; main_object refuses them before an empty type could
// be written. The switch has no default, so a compiler that warns about unhandled enumerators
// points here when a protocol is added.
std::string_view singbox_type(Protocol protocol) {
  switch (protocol) {
    case Protocol::Shadowsocks: return "shadowsocks";
    case Protocol::Vmess: return "vmess";
    case Protocol::Vless: return "vless";
    case Protocol::Trojan: return "trojan";
    case Protocol::Hysteria2: return "hysteria2";
    case Protocol::Tuic: return "tuic";
    case Protocol::Socks5: return "socks";
    case Protocol::Http: return "http";
    case Protocol::Hysteria: return "hysteria";
    case Protocol::ShadowTls: return "shadowtls";
    case Protocol::Ssh: return "ssh";
    case Protocol::Naive: return "naive";
    case Protocol::Tor: return "tor";
    case Protocol::WireGuard: return "wireguard";
    case Protocol::AnyTls: return "anytls";
    case Protocol::Snell:
    case Protocol::Masque:
    case Protocol::Unknown: break;
  }
  return "";
}

// sing-box refuses an outbound with a field its type does not know, which
// would stop the whole document: these types have no `tls`.
bool takes_tls(Protocol protocol) {
  switch (protocol) {
    case Protocol::Shadowsocks:
    case Protocol::Socks5:
    case Protocol::Ssh:
    case Protocol::Tor:
    case Protocol::WireGuard: return false;
    // A protocol added later lands here and takes `tls`; one whose outbound type lacks that field
    // has to be listed above.
    default: return true;
  }
}

// Only these types carry a V2Ray transport.
bool takes_transport(Protocol protocol) {
  return protocol == Protocol::Vmess || protocol == Protocol::Vless || protocol == Protocol::Trojan;
}

// For these types singbox_outbound_for_node adds a bare enabled `tls` object when the node's own
// settings gave none.
bool needs_tls(Protocol protocol) {
  return protocol == Protocol::ShadowTls || protocol == Protocol::Naive || protocol == Protocol::AnyTls;
}

// The start of every outbound that dials the node's server directly by host and port. WireGuard
// and Tor do not use it: the first keeps its server inside the peer, the second has none.
Json common_keys(const ProxyNode& node, const std::string& tag) {
  Json o = Json::object();
  o["type"] = singbox_type(node.protocol);
  o["tag"] = tag;
  o["server"] = server_host_text(node.server);
  o["server_port"] = node.port;
  return o;
}

// An absent value leaves the key out instead of writing null, so the core applies its own default.
// A value that is present but empty is still written.
void set_if(Json& o, const char* key, const std::optional<std::string>& value) {
  if (value) o[key] = *value;
}

// Built key by key: the library's initializer lists copy every element, and
// these objects are made for every node.
Json pair_object(const char* k1, Json v1, const char* k2, Json v2) {
  Json o = Json::object();
  o[k1] = std::move(v1);
  o[k2] = std::move(v2);
  return o;
}

Json utls_object(const std::string& fingerprint) { return pair_object("enabled", true, "fingerprint", fingerprint); }

Json tls_enabled() {
  Json o = Json::object();
  o["enabled"] = true;
  return o;
}

// The interface addresses as the core reads them: each an IP prefix, a bare
// address standing for itself alone (/32 or /128). Anything else makes the
// core refuse the whole document, so the node is refused instead.
std::expected<std::vector<std::string>, AppError> wireguard_local_prefixes(const ProxyNode& node,
                                                                           const proto::WireGuard& c) {
  // Order is kept, and the first address that cannot be read ends the loop, so the message names
  // that one. An empty list passes and gives an empty array.
  std::vector<std::string> out;
  for (const auto& stored : c.local_address) {
    auto prefix = wireguard_interface_prefix(stored);
    if (!prefix)
      return std::unexpected(AppError::config(
          fmt::format("wireguard 本地地址「{}」不是有效的 IP 前缀，已跳过该节点: {}", stored, node.name)));
    out.push_back(std::move(*prefix));
  }
  return out;
}

// WireGuard has a different shape from the other types: the node's server and port belong to its
// single peer, while the top level holds the local addresses and the private key.
std::expected<Json, AppError> wireguard_endpoint(const ProxyNode& node, const std::string& tag,
                                                 const proto::WireGuard& c) {
  auto addresses = wireguard_local_prefixes(node, c);
  if (!addresses) return std::unexpected(addresses.error());
  Json peer = Json::object();
  peer["address"] = server_host_text(node.server);
  peer["port"] = node.port;
  peer["public_key"] = c.peer_public_key;
  // Both default routes, so the one peer accepts traffic for every IPv4 and IPv6 destination. With
  // narrower prefixes, traffic outside them would have no peer to go to.
  peer["allowed_ips"] = Json::array({"0.0.0.0/0", "::/0"});
  if (c.pre_shared_key) peer["pre_shared_key"] = *c.pre_shared_key;
  // Left out when empty; otherwise each element is written as a JSON number.
  if (!c.reserved.empty()) {
    Json reserved = Json::array();
    for (auto b : c.reserved) reserved.push_back(static_cast<unsigned>(b));
    peer["reserved"] = std::move(reserved);
  }
  Json o = Json::object();
  o["type"] = "wireguard";
  o["tag"] = tag;
  o["address"] = std::move(*addresses);
  o["private_key"] = c.private_key;
  // `peers` is a list, so even the single peer has to be wrapped in an array.
  o["peers"] = Json::array({std::move(peer)});
  if (c.mtu) o["mtu"] = *c.mtu;
  return o;
}

// An empty or relative path is refused before the disk is asked. The error_code overload turns a
// missing or unreadable path into false instead of an exception. Symbolic links are followed, so a
// link to a regular file passes.
bool is_absolute_regular_file(const std::string& path) {
  const std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

// The main object by protocol; nothing when the config does not belong to the
// protocol. A Shadowsocks node with shadow-tls adds its carrier to `aux`.
std::expected<Json, AppError> main_object(const ProxyNode& node, const std::string& tag, std::vector<Json>& aux) {
  auto mismatch = [&] { return std::unexpected(AppError::config("protocol/config mismatch for " + node.name)); };
  // The visit below chooses fields by the type of the config, while singbox_type, takes_tls and
  // needs_tls go by node.protocol. The two have to agree, or one protocol's `type` would be
  // written with another's fields.
  if (node.protocol == Protocol::Unknown || protocol_of(node.config) != node.protocol) return mismatch();
  // The branch is chosen at compile time from the config's type. WireGuard and Tor build their
  // objects from scratch; the remaining types start from common_keys and add their own fields. A
  // new config type without a branch would still compile and give an object with the common keys
  // only.
  return std::visit(
      [&](const auto& c) -> std::expected<Json, AppError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, proto::Unknown> || std::is_same_v<C, proto::Masque> ||
                      std::is_same_v<C, proto::Snell>) {
          return mismatch();
        } else if constexpr (std::is_same_v<C, proto::WireGuard>) {
          return wireguard_endpoint(node, tag, c);
        } else if constexpr (std::is_same_v<C, proto::Tor>) {
          // The core runs this file; only an absolute path to a file that exists
          // is handed over, never a name the core would look up itself.
          if (!is_absolute_regular_file(c.executable_path))
            return std::unexpected(AppError::config("tor executable_path must be an absolute path to an existing file: " +
                                                    c.executable_path));
          // The node's server and port are not written for Tor, since the core reaches the network
          // through the executable.
          Json o = Json::object();
          o["type"] = "tor";
          o["tag"] = tag;
          o["executable_path"] = c.executable_path;
          if (!c.extra_args.empty()) o["extra_args"] = c.extra_args;
          set_if(o, "data_directory", c.data_directory);
          return o;
        } else {
          Json o = common_keys(node, tag);
          if constexpr (std::is_same_v<C, proto::Shadowsocks>) {
            o["method"] = c.method;
            o["password"] = c.password;
            // With shadow-tls the carrier outbound does the plugin's work; the
            // core knows no "shadow-tls" plugin and would refuse the document.
            if (!c.shadow_tls) {
              // A blank plugin is none: the core would look up a plugin of that name.
              const bool plugin = c.plugin && !trim_unicode_space(*c.plugin).empty();
              // The name is compared untrimmed, so "obfs-local" with a space before it is refused,
              // not corrected. Only a text that is blank as a whole counts as no plugin, and its
              // plugin_opts are then left out too.
              if (plugin && *c.plugin != "obfs-local" && *c.plugin != "v2ray-plugin")
                return std::unexpected(AppError::config("shadowsocks plugin " + *c.plugin +
                                                        " is not supported by sing-box: " + node.name));
              if (plugin) {
                set_if(o, "plugin", c.plugin);
                set_if(o, "plugin_opts", c.plugin_opts);
              }
            }
            if (c.shadow_tls) {
              const auto& s = *c.shadow_tls;
              // The work is split over two outbounds linked by tag. For tag "n1" the main object
              // gets `detour` "n1-shadowtls", and the carrier under that tag holds the node's real
              // server and port, which is why the values from common_keys are overwritten. Each
              // has its own password: c.password for Shadowsocks, s.password for the carrier.
              const std::string carrier_tag = tag + "-shadowtls";
              o["server"] = "";
              o["server_port"] = 0;
              o["detour"] = carrier_tag;
              Json tls = Json::object();
              tls["enabled"] = true;
              tls["server_name"] = s.host;
              // As on every TLS object: a fingerprint the core does not know
              // would stop the whole document, so only a known one is written.
              if (s.fingerprint)
                if (auto fingerprint = normalize_utls_fingerprint(*s.fingerprint))
                  tls["utls"] = utls_object(*fingerprint);
              Json carrier = Json::object();
              carrier["type"] = "shadowtls";
              carrier["tag"] = carrier_tag;
              carrier["server"] = server_host_text(node.server);
              carrier["server_port"] = node.port;
              carrier["version"] = s.version;
              carrier["password"] = s.password;
              carrier["tls"] = std::move(tls);
              aux.push_back(std::move(carrier));
            }
          } else if constexpr (std::is_same_v<C, proto::Vmess>) {
            o["uuid"] = c.uuid;
            o["security"] = c.security;
            o["alter_id"] = c.alter_id;
          } else if constexpr (std::is_same_v<C, proto::Vless>) {
            o["uuid"] = c.uuid;
            o["packet_encoding"] = normalize_packet_encoding(c.packet_encoding);
            // In the form the support check judged it (it refused any flow but Vision).
            if (auto flow = normalized_vless_flow(c.flow); !flow.empty()) o["flow"] = std::move(flow);
          } else if constexpr (std::is_same_v<C, proto::Trojan> || std::is_same_v<C, proto::AnyTls>) {
            // The two differ only outside this function: AnyTLS gets a `tls` object even when the
            // node has none, and only Trojan may carry a transport.
            o["password"] = c.password;
          } else if constexpr (std::is_same_v<C, proto::Hysteria2>) {
            o["password"] = c.password;
            // An absent rate is left out here, unlike for Hysteria below.
            if (c.up_mbps) o["up_mbps"] = *c.up_mbps;
            if (c.down_mbps) o["down_mbps"] = *c.down_mbps;
            // The support check has refused any obfuscation but salamander.
            if (const auto obfs = hysteria2_written_obfs(c, true))
              o["obfs"] = pair_object("type", std::string(*obfs), "password", *c.obfs_password);
          } else if constexpr (std::is_same_v<C, proto::Tuic>) {
            o["uuid"] = c.uuid;
            o["password"] = c.password;
            o["zero_rtt_handshake"] = c.zero_rtt_handshake;
            // A name the core does not know would stop the whole document:
            // its own default is left in place of one.
            if (c.congestion_control)
              if (auto control = known_lower_name(*c.congestion_control, k_tuic_congestion_controls))
                o["congestion_control"] = *control;
            if (c.udp_relay_mode)
              if (auto mode = known_lower_name(*c.udp_relay_mode, k_tuic_udp_relay_modes)) o["udp_relay_mode"] = *mode;
          } else if constexpr (std::is_same_v<C, proto::Socks5>) {
            // sing-box reads this field as a string, so it must not become a number.
            o["version"] = "5";
            set_if(o, "username", c.username);
            set_if(o, "password", c.password);
          } else if constexpr (std::is_same_v<C, proto::Http>) {
            set_if(o, "username", c.username);
            set_if(o, "password", c.password);
            set_if(o, "path", c.path);
          } else if constexpr (std::is_same_v<C, proto::Hysteria>) {
            // sing-box takes base64 credentials under `auth` and plain text under `auth_str`. The
            // value is copied unchanged either way, so the flag has to match its form.
            o[c.auth_base64 ? "auth" : "auth_str"] = c.auth;
            // Both rates are written in every case: with only a down rate of 50 the object gets
            // up_mbps 100 and down_mbps 50.
            o["up_mbps"] = c.up_mbps.value_or(100);
            o["down_mbps"] = c.down_mbps.value_or(100);
            set_if(o, "obfs", c.obfs);
          } else if constexpr (std::is_same_v<C, proto::ShadowTls>) {
            o["version"] = c.version;
            set_if(o, "password", c.password);
          } else if constexpr (std::is_same_v<C, proto::Ssh>) {
            o["user"] = c.user;
            set_if(o, "password", c.password);
            set_if(o, "private_key", c.private_key);
            set_if(o, "private_key_passphrase", c.private_key_passphrase);
            if (!c.host_key.empty()) o["host_key"] = c.host_key;
          } else if constexpr (std::is_same_v<C, proto::Naive>) {
            o["username"] = c.username;
            o["password"] = c.password;
            o["quic"] = c.quic;
          }
          return o;
        }
      },
      node.config);
}

}  // namespace

// Gives nothing for a name outside the table. The callers treat that like an absent fingerprint:
// the shadow-tls carrier goes without `utls`, and outbound_tls does too unless the node uses
// Reality.
std::optional<std::string> normalize_utls_fingerprint(std::string_view text) {
  return known_lower_name(text, k_utls_fingerprints);
}

std::optional<Json> outbound_tls(const std::optional<TlsConfig>& tls) {
  if (!tls) return std::nullopt;
  // A Reality key counts as TLS even when `enabled` is false, because Reality runs inside the TLS
  // object. With neither, nothing is returned and the outbound gets no `tls` key.
  if (!tls->enabled && !tls->reality_public_key) return std::nullopt;
  Json o = Json::object();
  o["enabled"] = true;
  if (tls->server_name) o["server_name"] = *tls->server_name;
  // Absent and false are treated alike: the key appears only to switch certificate checks off.
  if (tls->insecure.value_or(false)) o["insecure"] = true;
  if (tls->alpn && !tls->alpn->empty()) o["alpn"] = *tls->alpn;
  std::optional<std::string> fingerprint;
  if (tls->utls_fingerprint) fingerprint = normalize_utls_fingerprint(*tls->utls_fingerprint);
  // sing-box's Reality client needs uTLS, so a missing or unknown fingerprint becomes "chrome"
  // here. An unknown name on a node without Reality leaves `utls` out altogether.
  if (!fingerprint && tls->reality_public_key) fingerprint = "chrome";
  if (fingerprint) o["utls"] = utls_object(*fingerprint);
  if (tls->reality_public_key) {
    Json reality = Json::object();
    reality["enabled"] = true;
    reality["public_key"] = *tls->reality_public_key;
    if (tls->reality_short_id) reality["short_id"] = *tls->reality_short_id;
    o["reality"] = std::move(reality);
  }
  return o;
}

// An absent transport and one of a type without a branch both give nothing, so the caller writes
// no `transport` key and does not test whether the protocol may have one.
std::optional<Json> outbound_transport(const std::optional<Transport>& transport) {
  if (!transport) return std::nullopt;
  return std::visit(
      [](const auto& t) -> std::optional<Json> {
        using T = std::decay_t<decltype(t)>;
        Json o = Json::object();
        if constexpr (std::is_same_v<T, transport::Ws>) {
          o["type"] = "ws";
          set_if(o, "path", t.path);
          if (t.headers && !t.headers->empty()) o["headers"] = *t.headers;
          if (t.max_early_data) o["max_early_data"] = *t.max_early_data;
        } else if constexpr (std::is_same_v<T, transport::Grpc>) {
          o["type"] = "grpc";
          set_if(o, "service_name", t.service_name);
        } else if constexpr (std::is_same_v<T, transport::Http>) {
          o["type"] = "http";
          set_if(o, "path", t.path);
          if (t.host) o["host"] = *t.host;
        } else if constexpr (std::is_same_v<T, transport::HttpUpgrade>) {
          o["type"] = "httpupgrade";
          set_if(o, "path", t.path);
          set_if(o, "host", t.host);
        } else {
          // tcp is the plain default; the support check refuses xhttp and tcp-http.
          return std::nullopt;
        }
        return o;
      },
      *transport);
}

std::expected<NodeOutbound, AppError> singbox_outbound_for_node(const ProxyNode& node,
                                                                const std::optional<std::string>& tag) {
  if (const auto reason = unsupported_reason(CoreKind::Singbox, node))
    return std::unexpected(AppError::config(std::string(*reason)));
  NodeOutbound out;
  // A tag given by the caller replaces the one derived from the id, and a shadow-tls carrier takes
  // its name from it as well.
  out.tag = tag ? *tag : node_tag(node);
  auto main = main_object(node, out.tag, out.auxiliary);
  if (!main) return std::unexpected(main.error());
  out.main = std::move(*main);

  auto tls = outbound_tls(node.tls);
  // Refused instead of dropped, since without these settings the outbound would not be the
  // connection the node describes. A Shadowsocks node with TLS enabled fails here; one whose TLS
  // is disabled and has no Reality key passes, because outbound_tls returned nothing.
  if (tls && !takes_tls(node.protocol))
    return std::unexpected(AppError::config(std::string(singbox_type(node.protocol)) +
                                            " outbound cannot carry tls settings: " + node.name));
  if (tls) out.main["tls"] = std::move(*tls);
  // Runs after the node's own settings were placed, so it only fills a gap and never replaces
  // them.
  if (needs_tls(node.protocol) && !out.main.contains("tls")) out.main["tls"] = tls_enabled();
  auto transport = outbound_transport(node.transport);
  // The same rule as for TLS: Hysteria2 with a WebSocket transport is refused, while Hysteria2
  // with plain tcp passes because outbound_transport returned nothing.
  if (transport && !takes_transport(node.protocol))
    return std::unexpected(AppError::config(std::string(singbox_type(node.protocol)) +
                                            " outbound cannot carry a transport: " + node.name));
  if (transport) out.main["transport"] = std::move(*transport);

  // Comes last because the auxiliary outbounds must already exist: with shadow-tls it is the
  // carrier that holds the server name to resolve. Only the tag is written, so the document also
  // needs a DNS server under that tag.
  if (node.server_dns && !node.server_dns->host) {
    if (auto resolver = node_resolver(node)) {
      out.main["domain_resolver"] = resolver->tag;
      for (auto& a : out.auxiliary) a["domain_resolver"] = resolver->tag;
    }
  }
  return out;
}

// "[::1]" becomes "::1"; a bracket without its partner stays. The size test also keeps front() and
// back() off an empty text. The result is a view, valid only as long as the text passed in.
std::string_view server_host_text(std::string_view server) {
  auto host = trim_unicode_space(server);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

namespace {

std::uint16_t default_port(DnsServerKind kind) {
  switch (kind) {
    case DnsServerKind::Udp:
    case DnsServerKind::Tcp: return 53;
    case DnsServerKind::Tls:
    case DnsServerKind::Quic: return 853;
    case DnsServerKind::Https: return 443;
  }
  return 53;
}

// Lower is better: 0 for an encrypted server given by IP, 1 for a plain one by IP, 2 for an
// encrypted one given by name, 3 for a plain one by name. The IP counts for more than encryption,
// because a server given by name must itself be resolved first.
int resolver_rank(const DnsServerAddress& a) {
  const bool literal = is_ip_literal(a.host);
  const bool encrypted = a.kind == DnsServerKind::Tls || a.kind == DnsServerKind::Quic || a.kind == DnsServerKind::Https;
  return (literal ? 0 : 2) + (encrypted ? 0 : 1);
}

}  // namespace

// The tag comes from the address itself, so nodes that name the same resolver share one tag. The
// separators keep the fields apart: without them host "h1" with port 53 and host "h" with port 153
// would both read "h153".
std::string short_hash_tag(const DnsServerAddress& address) {
  std::string text(dns_server_kind_scheme(address.kind));
  text += '|';
  text += address.host;
  text += '|';
  // The default is filled in before hashing, so a Udp server with port 53 written out and one
  // without a port get the same tag.
  text += std::to_string(address.port.value_or(default_port(address.kind)));
  text += '|';
  text += address.path.value_or("");
  return "dns-node-" + sha256_hex_prefix(text, 6);
}

// Gives nothing when the node names no DNS servers, when its server is already an IP and needs no
// lookup, or when none of the listed servers could be parsed.
std::optional<NodeResolver> node_resolver(const ProxyNode& node) {
  if (!node.server_dns) return std::nullopt;
  if (is_ip_literal(server_host_text(node.server))) return std::nullopt;
  const auto addresses = parse_dns_server_list(node.server_dns->nameservers);
  const DnsServerAddress* best = nullptr;
  // The strict comparison keeps the earlier of two equal ranks, so the node's own order decides
  // ties. From a plain server by IP (1), an Https one by name (2) and a Tls one by IP (0), the
  // last is taken.
  for (const auto& a : addresses)
    if (!best || resolver_rank(a) < resolver_rank(*best)) best = &a;
  if (!best) return std::nullopt;
  // `best` points into the local list, so the address is copied into the result.
  return NodeResolver{short_hash_tag(*best), *best};
}

}  // namespace brevanto::config
