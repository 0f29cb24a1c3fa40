/*
 * Builds one proxy node from the fields a user filled in by hand. draft_to_node checks protocol,
 * server and port, chooses a name, then has form_tls, form_transport and form_config each read
 * their part of the same draft, and assigns the id at the end. Text fields mostly pass through
 * given(), so a blank field counts as not filled in. Failures travel as plain texts up to
 * node_from_form, which picks the kind of AppError by how the text begins. split_list_text also
 * serves the JSON field readers.
 */
#include "subscription/node_form.hpp"

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "subscription/plugin_opts.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription {
namespace {

using Failure = std::unexpected<std::string>;

// Returns a trimmed copy, or nothing for absent and blank text alike, so callers can use value_or
// and plain tests for presence: "  " as a uuid ends as "missing uuid".
std::optional<std::string> given(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

Failure missing(std::string_view field) { return Failure(fmt::format("missing {}", field)); }

}  // namespace

// Protocols listed here get no TLS record whatever the draft says. The default branch answers
// true, so a newly added protocol takes TLS until it is listed.
bool form_takes_tls(Protocol p) {
  switch (p) {
    case Protocol::Shadowsocks:
    case Protocol::Ssh:
    case Protocol::Tor:
    case Protocol::WireGuard:
    case Protocol::Snell:
    case Protocol::Unknown:
      return false;
    default:
      return true;
  }
}

namespace {

// Protocols that use TLS unless the form turns it off.
bool tls_by_default(Protocol p) { return p != Protocol::Vmess && p != Protocol::Socks5 && p != Protocol::Http; }

std::optional<TlsConfig> form_tls(const ManualNodeDraft& d, Protocol protocol) {
  if (!form_takes_tls(protocol)) return std::nullopt;
  const auto sni = given(d.sni);
  const auto reality_key = given(d.reality_public_key);
  // An explicit choice wins over everything, so `tls` false drops even a given reality key.
  // Without a choice, a server name or reality key is enough: Vmess with neither stays plain,
  // Vmess with `sni` gets TLS. The other TLS fields, such as `alpn` or `insecure`, do not turn it
  // on by themselves.
  const bool on = d.tls ? *d.tls : (tls_by_default(protocol) || sni || reality_key);
  if (!on) return std::nullopt;
  TlsConfig tls{.enabled = true, .server_name = sni, .insecure = d.insecure};
  if (const auto alpn = given(d.alpn)) tls.alpn = split_list_text(*alpn);
  tls.utls_fingerprint = given(d.fingerprint);
  tls.reality_public_key = reality_key;
  tls.reality_short_id = given(d.reality_short_id);
  return tls;
}

// Only these four protocols carry a separate transport. For the others `network`, `path` and
// `host` are ignored here, though form_config may read them, as it does for Http, Snell and
// Masque.
std::optional<Transport> form_transport(const ManualNodeDraft& d, Protocol protocol) {
  if (protocol != Protocol::Shadowsocks && protocol != Protocol::Vmess && protocol != Protocol::Vless &&
      protocol != Protocol::Trojan)
    return std::nullopt;
  // No network given: no transport, as the form shows a node without one.
  const auto given_network = given(d.network);
  if (!given_network) return std::nullopt;
  const auto network = ascii_lower(*given_network);
  const auto path = given(d.path);
  const auto host = given(d.host);
  if (network == "ws" || network == "websocket") {
    transport::Ws ws{.path = path};
    // Ws has no host field in use here, so the host travels as a "Host" header; the Http transport
    // below takes a list instead and splits the text.
    if (host) ws.headers = std::map<std::string, std::string>{{"Host", *host}};
    return ws;
  }
  if (network == "h2" || network == "http") {
    transport::Http http{.path = path};
    if (host) http.host = split_list_text(*host);
    return http;
  }
  if (network == "grpc") return transport::Grpc{.service_name = given(d.service_name)};
  if (network == "xhttp" || network == "splithttp") return transport::Xhttp{.path = path, .host = host};
  if (network == "httpupgrade" || network == "http-upgrade") return transport::HttpUpgrade{.path = path, .host = host};
  return transport::Tcp{};
}

// Each case returns its own config or the first failure it meets, so the order of the tests
// decides which message the user sees when several fields are missing.
std::expected<ProtocolConfig, std::string> form_config(const ManualNodeDraft& d, Protocol protocol) {
  using namespace proto;
  const auto password = given(d.password);
  const auto uuid = given(d.uuid);
  switch (protocol) {
    case Protocol::Shadowsocks: {
      Shadowsocks ss{.method = given(d.method).value_or("aes-256-gcm")};
      const auto plugin = given(d.plugin);
      // The match is exact after trimming, so case matters. For this plugin the options are parsed
      // into `shadow_tls` and `plugin_opts` stays unset; any other plugin keeps its options as
      // text.
      if (plugin == "shadow-tls") {
        const auto opts = given(d.plugin_opts);
        // The view points into `opts`, which must therefore be a named local that outlives the
        // call.
        auto shadow_tls = parse_shadow_tls_plugin_opts(opts ? std::optional<std::string_view>(*opts) : std::nullopt);
        if (!shadow_tls) return Failure(shadow_tls.error());
        ss.plugin = plugin;
        ss.shadow_tls = std::move(*shadow_tls);
      } else {
        ss.plugin = plugin;
        ss.plugin_opts = given(d.plugin_opts);
      }
      if (!password) return missing("password");
      ss.password = *password;
      return ss;
    }
    case Protocol::Vmess:
      if (!uuid) return missing("uuid");
      return Vmess{.uuid = *uuid, .alter_id = d.alter_id.value_or(0), .security = given(d.security).value_or("auto")};
    case Protocol::Vless:
      if (!uuid) return missing("uuid");
      return Vless{.uuid = *uuid,
                   .flow = given(d.flow),
                   .packet_encoding = normalize_packet_encoding(given(d.packet_encoding).value_or(""))};
    case Protocol::Trojan:
      if (!password) return missing("password");
      return Trojan{.password = *password};
    case Protocol::Hysteria2:
      if (!password) return missing("password");
      return Hysteria2{.password = *password,
                       .up_mbps = d.up_mbps,
                       .down_mbps = d.down_mbps,
                       .obfs = given(d.obfs),
                       .obfs_password = given(d.obfs_password)};
    case Protocol::Tuic:
      if (!uuid) return missing("uuid");
      // Only the uuid is required; a missing password is stored as empty text.
      return Tuic{.uuid = *uuid,
                  .password = password.value_or(""),
                  .congestion_control = given(d.congestion_control),
                  .udp_relay_mode = given(d.udp_relay_mode),
                  .zero_rtt_handshake = d.zero_rtt_handshake.value_or(false)};
    case Protocol::Socks5:
      return Socks5{.username = given(d.username), .password = password};
    case Protocol::Http:
      return Http{.username = given(d.username), .password = password, .path = given(d.path)};
    case Protocol::Hysteria:
      // The form's password field fills Hysteria's `auth`, hence the field name in the message.
      if (!password) return missing("auth");
      return Hysteria{.auth = *password,
                      .auth_base64 = false,
                      .up_mbps = d.up_mbps,
                      .down_mbps = d.down_mbps,
                      .obfs = given(d.obfs)};
    case Protocol::ShadowTls: {
      // No version means 3; a given 0 or 4 is refused rather than moved into the range.
      const auto version = d.version.value_or(3);
      if (version < 1 || version > 3) return Failure("shadowtls: version must be 1, 2, or 3");
      return ShadowTls{.version = version, .password = password};
    }
    case Protocol::Ssh: {
      // The first filled field wins: `user`, then `username`, then "root". With `user` blank and
      // `username` "admin" the result is "admin".
      Ssh ssh{.user = given(d.user).value_or(given(d.username).value_or("root")),
              .password = password,
              .private_key = given(d.private_key),
              .private_key_passphrase = given(d.private_key_passphrase)};
      // Either credential is enough, and when both are given both are kept.
      if (!ssh.password && !ssh.private_key) return Failure("ssh: missing password or private key");
      return ssh;
    }
    case Protocol::Naive: {
      const auto username = given(d.username);
      if (!username) return missing("username");
      if (!password) return missing("password");
      return Naive{.username = *username, .password = *password, .quic = d.quic.value_or(false)};
    }
    case Protocol::Tor: {
      // The form is the one place a Tor node's program is chosen: imported
      // text never sets it.
      const auto executable = given(d.executable_path);
      if (!executable) return missing("executable_path");
      return Tor{.executable_path = *executable};
    }
    case Protocol::WireGuard: {
      const auto addresses = given(d.local_address);
      auto local_address = addresses ? split_list_text(*addresses) : std::vector<std::string>{};
      // The test is on the split list, not on the field: "," is not blank, so it passes given(),
      // yet splits into no items.
      if (local_address.empty()) return Failure("wireguard: missing local address");
      const auto private_key = given(d.private_key);
      if (!private_key) return missing("private_key");
      const auto peer_public_key = given(d.peer_public_key);
      if (!peer_public_key) return missing("peer_public_key");
      return WireGuard{.local_address = std::move(local_address),
                       .private_key = *private_key,
                       .peer_public_key = *peer_public_key,
                       .pre_shared_key = given(d.pre_shared_key),
                       .mtu = d.mtu};
    }
    case Protocol::AnyTls:
      if (!password) return missing("password");
      return AnyTls{.password = *password};
    case Protocol::Snell: {
      auto psk = given(d.psk);
      // The general password field stands in for `psk`, but only when `psk` itself is blank.
      if (!psk) psk = password;
      if (!psk) return Failure("snell: missing psk");
      return Snell{
          .psk = *psk, .version = d.version.value_or(4), .obfs_mode = given(d.obfs), .obfs_host = given(d.host)};
    }
    case Protocol::Masque: {
      const auto private_key = given(d.private_key);
      if (!private_key) return missing("private_key");
      const auto public_key = given(d.public_key);
      if (!public_key) return missing("public_key");
      // `network` is kept as a plain text of the config, since form_transport gives this protocol
      // no transport.
      return Masque{.private_key = *private_key,
                    .public_key = *public_key,
                    .ip = given(d.ip),
                    .ipv6 = given(d.ipv6),
                    .mtu = d.mtu,
                    .network = given(d.network),
                    .congestion_controller = given(d.congestion_control)};
    }
    case Protocol::Unknown:
      break;
  }
  // Reached for Protocol::Unknown. The text begins like the one for an unreadable protocol name in
  // draft_to_node, so node_from_form reports both as an unsupported type.
  return Failure(fmt::format("unsupported protocol: {}", d.protocol));
}

}  // namespace

std::vector<std::string> split_list_text(std::string_view text) { return split_trimmed_non_empty(text, ",;\n"); }

std::expected<ProxyNode, std::string> draft_to_node(const ManualNodeDraft& draft,
                                                    std::optional<std::string_view> fallback_name) {
  const auto protocol = parse_protocol_name(draft.protocol);
  if (!protocol) return Failure(fmt::format("unsupported protocol: {}", draft.protocol));
  const std::string server(trim_unicode_space(draft.server));
  // A Tor node may come without server and port; its server then becomes "localhost" below and its
  // port stays as drafted, even 0.
  if (*protocol != Protocol::Tor) {
    if (server.empty()) return Failure("server is required");
    if (draft.port == 0) return Failure("port is required");
  }

  ProxyNode node;
  // Names are tried in order: the draft's own, the fallback, then one made of protocol, server and
  // port, such as one ending in "-myhost-443". The bare protocol name is left for Tor without a
  // server, since other protocols have already failed without one.
  if (auto name = given(draft.name)) {
    node.name = std::move(*name);
  } else if (const auto fallback = fallback_name ? trim_unicode_space(*fallback_name) : std::string_view();
             !fallback.empty()) {
    node.name = std::string(fallback);
  } else if (!server.empty()) {
    node.name = fmt::format("{}-{}-{}", protocol_name(*protocol), server, draft.port);
  } else {
    node.name = std::string(protocol_name(*protocol));
  }
  node.tls = form_tls(draft, *protocol);
  node.transport = form_transport(draft, *protocol);
  auto config = form_config(draft, *protocol);
  if (!config) return Failure(config.error());

  node.protocol = *protocol;
  node.server = server.empty() ? "localhost" : server;
  node.port = draft.port;
  node.udp = draft.udp;
  node.config = std::move(*config);
  node.source = "manual";
  // The id comes last, when every field set by this function is in place.
  return assign_node_id(std::move(node));
}

// `name` is only a fallback for a draft without its own name, whereas node_from_share_uri lets a
// given name replace the one in the link.
std::expected<ParsedSubscription, AppError> node_from_form(const ManualNodeDraft& draft,
                                                           std::optional<std::string_view> name) {
  auto node = draft_to_node(draft, name);
  if (!node) {
    // Only the protocol check speaks of "unsupported"; every other text starts
    // with its own fixed words, whatever the user typed.
    if (node.error().starts_with("unsupported "))
      return std::unexpected(AppError::unsupported_proxy_type(draft.protocol));
    // The error carries the draft's name as typed, or "node" when there is none; the fallback
    // `name` is not used for it.
    return std::unexpected(AppError::invalid_proxy_entry(draft.name.value_or("node"), node.error()));
  }
  return ParsedSubscription{.nodes = {std::move(*node)}, .skipped = {}, .format = SubscriptionFormat::Manual};
}

}  // namespace brevanto::subscription
