// One node as an Xray outbound: the protocol settings, the stream settings
// (transport and TLS or REALITY), and the TLS fragment detour.
#include <fmt/format.h>

#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/core_support.hpp"
#include "domain/dns_server_address.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

// Every VMess and VLESS user carries an e-mail; Xray keys its per-user
// statistics by it, and a fixed one keeps documents reproducible.
constexpr std::string_view k_user_email = "user@brevanto.local";

// A field that is present but empty counts as not set, so no empty strings reach the document
// through this test.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

bool tls_on(const ProxyNode& node) { return node.tls && node.tls->enabled; }

// The presence of the key decides, even an empty one. add_security makes the same test, so the
// transport check and the written security agree.
bool is_reality(const ProxyNode& node) { return tls_on(node) && node.tls->reality_public_key.has_value(); }

// False also for a node without a transport; xray_stream_settings therefore tests for that case on
// its own when it looks for plain TCP.
template <class T>
bool transport_is(const ProxyNode& node) {
  return node.transport && std::holds_alternative<T>(*node.transport);
}

Json string_list(std::span<const std::string> items) { return Json(std::vector<std::string>(items.begin(), items.end())); }

// The bare address: Xray's documents take no brackets around an IPv6 one.
Json server_entry(const ProxyNode& node) {
  return Json{{"address", server_host_text(node.server)}, {"port", node.port}};
}

// Makes the one-user server object that the vnext list of VMess and VLESS expects.
Json with_users(Json server, Json user) {
  server["users"] = Json::array({std::move(user)});
  return server;
}

// Both halves are needed: a user name without a password is left out, and the proxy is then
// addressed without a login.
bool has_credentials(const std::optional<std::string>& user, const std::optional<std::string>& pass) {
  return given(user) && given(pass);
}

void warn(std::string message) { append_app_log(LogLevel::Warn, k_xray_log_target, std::move(message)); }

// Gives Xray's protocol name and the settings object for the node's config. Transport and TLS are
// not handled here but in xray_stream_settings. What Xray cannot express becomes a Config error
// instead of an outbound that lacks part of the node.
std::expected<std::pair<std::string, Json>, AppError> protocol_part(const ProxyNode& node) {
  using R = std::expected<std::pair<std::string, Json>, AppError>;
  // The lambda names its return type because its branches return pairs and unexpected values, and
  // std::visit needs one type for all alternatives.
  return std::visit(
      [&](const auto& c) -> R {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, proto::Shadowsocks>) {
          // Written without its plugin the node would connect without its layer.
          if (c.plugin && !trim_unicode_space(*c.plugin).empty())
            return std::unexpected(AppError::config("SIP003 plugins are not supported by Xray"));
          // Refused for the same reason as a plugin: the layer around the connection would be
          // missing.
          if (c.shadow_tls) return std::unexpected(AppError::config("shadowsocks over shadow-tls is not supported by Xray"));
          Json server = server_entry(node);
          server["method"] = c.method;
          server["password"] = c.password;
          server["ota"] = false;
          server["level"] = 1;
          return std::pair{std::string("shadowsocks"), Json{{"servers", Json::array({std::move(server)})}}};
        } else if constexpr (std::is_same_v<T, proto::Vmess>) {
          Json user{{"id", c.uuid}, {"alterId", c.alter_id}, {"security", c.security}, {"email", k_user_email}};
          return std::pair{std::string("vmess"),
                           Json{{"vnext", Json::array({with_users(server_entry(node), std::move(user))})}}};
        } else if constexpr (std::is_same_v<T, proto::Vless>) {
          Json user{{"id", c.uuid}, {"encryption", "none"}, {"email", k_user_email}};
          // In the form the support check judged it.
          if (const auto flow = normalized_vless_flow(c.flow); !flow.empty()) user["flow"] = flow;
          return std::pair{std::string("vless"),
                           Json{{"vnext", Json::array({with_users(server_entry(node), std::move(user))})}}};
        } else if constexpr (std::is_same_v<T, proto::Trojan>) {
          Json server = server_entry(node);
          server["password"] = c.password;
          server["level"] = 1;
          return std::pair{std::string("trojan"), Json{{"servers", Json::array({std::move(server)})}}};
        } else if constexpr (std::is_same_v<T, proto::Hysteria2>) {
          if (given(c.obfs)) return std::unexpected(AppError::config("hysteria2 obfs is not supported by Xray"));
          // Address and port stand directly in the settings, with no servers list around them. The
          // password is not written here; xray_stream_settings puts it into hysteriaSettings.
          Json settings = server_entry(node);
          settings["version"] = 2;
          return std::pair{std::string("hysteria"), std::move(settings)};
        } else if constexpr (std::is_same_v<T, proto::Socks5>) {
          Json server = server_entry(node);
          if (has_credentials(c.username, c.password))
            server["users"] = Json::array({Json{{"user", *c.username}, {"pass", *c.password}, {"level", 1}}});
          return std::pair{std::string("socks"), Json{{"servers", Json::array({std::move(server)})}}};
        } else if constexpr (std::is_same_v<T, proto::Http>) {
          // The servers list every Xray and v2ray reads; the flat form only
          // the newest Xray releases take.
          Json server = server_entry(node);
          if (has_credentials(c.username, c.password))
            server["users"] = Json::array({Json{{"user", *c.username}, {"pass", *c.password}, {"level", 1}}});
          return std::pair{std::string("http"), Json{{"servers", Json::array({std::move(server)})}}};
        } else if constexpr (std::is_same_v<T, proto::WireGuard>) {
          // WireGuard takes no server entry: host and port are joined into the peer's endpoint
          // string.
          Json peer{{"publicKey", c.peer_public_key}, {"endpoint", join_host_port(server_host_text(node.server), node.port)}};
          if (given(c.pre_shared_key)) peer["preSharedKey"] = *c.pre_shared_key;
          std::vector<std::string> addresses;
          // One address that is not a prefix fails the whole node; it is not dropped silently, as
          // the tunnel would then lack an address the node counts on.
          for (const auto& stored : c.local_address) {
            auto prefix = wireguard_interface_prefix(stored);
            if (!prefix)
              return std::unexpected(AppError::config(fmt::format("wireguard local address {} is not an IP prefix", stored)));
            addresses.push_back(std::move(*prefix));
          }
          Json settings{{"secretKey", c.private_key},
                        {"address", string_list(addresses)},
                        {"peers", Json::array({std::move(peer)})}};
          // The optional fields are left out when unset, so the core's own defaults apply.
          if (!c.reserved.empty()) settings["reserved"] = c.reserved;
          if (c.mtu) settings["mtu"] = *c.mtu;
          return std::pair{std::string("wireguard"), std::move(settings)};
        } else {
          // Reached by each config type without a branch above. The choice follows the type held
          // in node.config, not node.protocol.
          return std::unexpected(AppError::config(
              fmt::format("protocol {} is not supported by Xray", protocol_name(protocol_of(node.config)))));
        }
      },
      node.config);
}

// The entry "Host" of the headers, else "host"; exact in case.
const std::string* ws_host(const transport::Ws& ws) {
  // The result points into the node's header map, so it is valid only as long as the node is
  // unchanged. Other headers are not carried over.
  if (!ws.headers) return nullptr;
  for (const char* key : {"Host", "host"})
    if (const auto it = ws.headers->find(key); it != ws.headers->end()) return &it->second;
  return nullptr;
}

// With false as its third argument the parser returns a discarded value instead of throwing.
// Broken text, a non-object such as [1] and an empty {} all end in a warning and no value.
std::optional<Json> xhttp_extra(const ProxyNode& node, const std::string& text) {
  auto parsed = Json::parse(text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_object() && !parsed.empty()) return parsed;
  warn(fmt::format("node {}: ignoring invalid xhttp extra", node.name));
  return std::nullopt;
}

// Writes the settings object that belongs to the network transport_network names, for example
// wsSettings for "ws". Plain TCP and the h2 transport have no branch and add nothing.
void add_transport_settings(const ProxyNode& node, Json& stream) {
  if (!node.transport) return;
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transport::Ws>) {
          Json ws = Json::object();
          if (const auto* host = ws_host(t)) ws["host"] = *host;
          if (given(t.path)) ws["path"] = *t.path;
          // Zero means no early data and is treated like an unset value.
          if (t.max_early_data && *t.max_early_data != 0) ws["maxEarlyData"] = *t.max_early_data;
          stream["wsSettings"] = std::move(ws);
        } else if constexpr (std::is_same_v<T, transport::Grpc>) {
          Json grpc = Json::object();
          if (given(t.service_name)) grpc["serviceName"] = *t.service_name;
          stream["grpcSettings"] = std::move(grpc);
        } else if constexpr (std::is_same_v<T, transport::HttpUpgrade>) {
          Json upgrade = Json::object();
          if (given(t.host)) upgrade["host"] = *t.host;
          if (given(t.path)) upgrade["path"] = *t.path;
          stream["httpupgradeSettings"] = std::move(upgrade);
        } else if constexpr (std::is_same_v<T, transport::TcpHttp>) {
          // Without a Host list of the node's own the core's default Hosts go out.
          Json request{{"version", "1.1"},
                       {"method", given(t.method) ? *t.method : std::string("GET")},
                       {"path", t.path && !t.path->empty() ? string_list(*t.path) : Json::array({"/"})}};
          if (t.host && !t.host->empty()) request["headers"] = Json{{"Host", string_list(*t.host)}};
          // The HTTP disguise is a header type of the tcp transport, so it goes into tcpSettings,
          // and transport_network answers "tcp" for it.
          stream["tcpSettings"] = Json{{"header", Json{{"type", "http"}, {"request", std::move(request)}}}};
        } else if constexpr (std::is_same_v<T, transport::Xhttp>) {
          Json xhttp = Json::object();
          if (given(t.host)) xhttp["host"] = *t.host;
          if (given(t.path)) xhttp["path"] = *t.path;
          if (given(t.mode)) xhttp["mode"] = *t.mode;
          // An unusable extra costs the node only this field; the rest of the xhttp settings stay.
          if (given(t.extra))
            if (auto extra = xhttp_extra(node, *t.extra)) xhttp["extra"] = std::move(*extra);
          stream["xhttpSettings"] = std::move(xhttp);
        }
      },
      *node.transport);
}

// Needs node.tls to be set, since it is dereferenced unchecked; xray_stream_settings calls it only
// after tls_on. REALITY and plain TLS exclude each other in Xray, hence the early return: for a
// REALITY node neither allowInsecure nor alpn is written.
void add_security(const ProxyNode& node, Json& stream) {
  const auto& tls = *node.tls;
  if (tls.reality_public_key) {
    // REALITY imitates a browser's handshake and so needs a fingerprint; "chrome" stands in when
    // the node has none. Plain TLS below simply omits the field.
    Json reality{{"fingerprint", given(tls.utls_fingerprint) ? *tls.utls_fingerprint : std::string("chrome")},
                 {"publicKey", *tls.reality_public_key},
                 {"show", false}};
    if (given(tls.server_name)) reality["serverName"] = *tls.server_name;
    if (given(tls.reality_short_id)) reality["shortId"] = *tls.reality_short_id;
    stream["security"] = "reality";
    stream["realitySettings"] = std::move(reality);
    return;
  }
  Json settings = Json::object();
  // The certificate check is off where the node list says so; the form
  // Xray and v2ray 4.x both read.
  if (tls.insecure.value_or(false)) settings["allowInsecure"] = true;
  if (given(tls.server_name)) settings["serverName"] = *tls.server_name;
  if (tls.alpn && !tls.alpn->empty()) settings["alpn"] = string_list(*tls.alpn);
  if (given(tls.utls_fingerprint)) settings["fingerprint"] = *tls.utls_fingerprint;
  stream["security"] = "tls";
  stream["tlsSettings"] = std::move(settings);
}

// The views refer to string literals, so they stay valid after the call. The last branch takes
// both plain TCP and TCP with an HTTP header.
std::string_view transport_network(const Transport& transport) {
  return std::visit(
      [](const auto& t) -> std::string_view {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, transport::Ws>) return "ws";
        else if constexpr (std::is_same_v<T, transport::Grpc>) return "grpc";
        else if constexpr (std::is_same_v<T, transport::HttpUpgrade>) return "httpupgrade";
        else if constexpr (std::is_same_v<T, transport::Xhttp>) return "xhttp";
        else if constexpr (std::is_same_v<T, transport::Http>) return "http";
        else return "tcp";  // with or without its HTTP header
      },
      transport);
}

}  // namespace

// Settings only, without tag or stream settings; xray_outbound_with_transport adds those.
std::expected<std::pair<std::string, Json>, AppError> xray_outbound_for_node(const ProxyNode& node) {
  return protocol_part(node);
}

// No value means plain TCP without TLS, which is Xray's default and needs no streamSettings. The
// same node with TLS gives network "tcp" plus its security settings. Hysteria2 gets its own
// network whatever transport the node names.
std::optional<Json> xray_stream_settings(const ProxyNode& node) {
  const bool hysteria = node.protocol == Protocol::Hysteria2;
  std::string_view network;
  if (hysteria)
    network = "hysteria";
  else if (!node.transport || transport_is<transport::Tcp>(node)) {
    if (!tls_on(node)) return std::nullopt;
    network = "tcp";
  } else
    network = transport_network(*node.transport);

  Json stream{{"network", network}};
  // Both the protocol field and the config type must say Hysteria2 before the password is written
  // as auth.
  if (const auto* h2 = std::get_if<proto::Hysteria2>(&node.config); hysteria && h2)
    stream["hysteriaSettings"] = Json{{"version", 2}, {"auth", h2->password}};
  add_transport_settings(node, stream);
  if (tls_on(node)) add_security(node, stream);
  return stream;
}

// Builds the complete outbound. Combinations Xray refuses are turned away first, so the caller
// gets an error for this one node and not a document the core rejects as a whole.
std::expected<Json, AppError> xray_outbound_with_transport(const ProxyNode& node) {
  // The h2 transport is in this list although it is refused on its own below; a REALITY node over
  // h2 therefore gets the REALITY message.
  const bool reality_refused =
      is_reality(node) && (transport_is<transport::Ws>(node) || transport_is<transport::Http>(node) ||
                           transport_is<transport::HttpUpgrade>(node));
  if (reality_refused) return std::unexpected(AppError::config("REALITY only supports tcp/grpc/xhttp transports under Xray"));
  if (transport_is<transport::Http>(node))
    return std::unexpected(AppError::config(
        "h2/http transport was removed in Xray v26: node filtered from this config (sing-box/mihomo still serve it, "
        "or switch the node to ws/grpc/xhttp)"));
  auto part = xray_outbound_for_node(node);
  if (!part) return std::unexpected(std::move(part.error()));

  Json outbound{{"tag", node_tag(node)}, {"protocol", std::move(part->first)}, {"settings", std::move(part->second)}};
  if (auto stream = xray_stream_settings(node)) outbound["streamSettings"] = std::move(*stream);
  // UseIP makes Xray resolve the server name through its own DNS module, where
  // xray_node_dns_servers has entered the node's resolvers; otherwise the system would resolve it.
  // It must come after the stream settings are assigned, which would overwrite it. For a plain TCP
  // node without them, operator[] creates the missing objects.
  if (node.server_dns && !is_ip_literal(server_host_text(node.server)))
    outbound["streamSettings"]["sockopt"]["domainStrategy"] = "UseIP";
  return outbound;
}

// Sends each TLS or REALITY outbound through one extra freedom outbound that splits the TLS hello.
// Call it once, after all node outbounds are in the list: later ones would not be covered, and a
// second call would add the tag "fragment-out" twice.
void apply_xray_tls_fragment(std::vector<Json>& outbounds) {
  for (auto& outbound : outbounds) {
    if (!outbound.is_object()) continue;
    const auto stream = outbound.find("streamSettings");
    if (stream == outbound.end() || !stream->is_object()) continue;
    const auto security = stream->find("security");
    if (security == stream->end() || !security->is_string()) continue;
    // The string check has to come before this, because get_ref throws on another type. Outbounds
    // without TLS have no hello to split and stay as they are.
    if (const auto& text = security->get_ref<const std::string&>(); text != "tls" && text != "reality") continue;
    auto& sockopt = (*stream)["sockopt"];
    // operator[] has just inserted null if there was no sockopt. An existing object is kept, so a
    // domainStrategy set for the node's resolvers survives next to dialerProxy.
    if (sockopt.is_null()) sockopt = Json::object();
    if (!sockopt.is_object()) continue;
    sockopt["dialerProxy"] = "fragment-out";
  }
  // Only the packets of the TLS hello are split, into pieces of 100 to 200 bytes sent 10 to 20 ms
  // apart. A hello of 517 bytes thus leaves in 3 to 6 pieces. The outbound is appended even if no
  // other one refers to it.
  outbounds.push_back(Json{
      {"tag", "fragment-out"},
      {"protocol", "freedom"},
      {"settings", Json{{"fragment", Json{{"packets", "tlshello"}, {"length", "100-200"}, {"interval", "10-20"}}}}}});
}

}  // namespace brevanto::config
