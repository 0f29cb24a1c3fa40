// VMess (Base64 JSON), VLESS and Trojan links, and the link transports.
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "subscription/base64.hpp"
#include "subscription/share_link_readers.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription::links {
namespace {

using json::Value;

// A link writes the hosts of an h2/http transport as one comma-separated
// text; the node keeps them as a list.
transport::Http http_transport(const std::optional<std::string>& path, const std::optional<std::string>& host) {
  transport::Http http{.path = path};
  // A text that yields no host leaves http.host at its default, so an empty list is not stored.
  if (host)
    if (auto hosts = split_trimmed_non_empty(*host, ","); !hosts.empty()) http.host = std::move(hosts);
  return http;
}

// TCP whose header a link names: "none" (or none named) is plain TCP,
// "http" the HTTP/1.1 request look with the link's paths and hosts, each a
// comma-separated list. No core sends TCP with another header: "auto" (as
// public node lists write it) or a header of another transport is plain TCP
// on the wire too, read so with a note.
Transport tcp_transport(std::string_view header, const std::optional<std::string>& path,
                        const std::optional<std::string>& host, LinkNote& note) {
  // Lower-cased first, so "HTTP" and "http" choose the same branch, and the note below quotes the
  // lower-cased form.
  const auto type = ascii_lower(header);
  if (type.empty() || type == "none") return transport::Tcp{};
  if (type != "http") {
    // The link is still accepted: headerType=auto gives plain TCP and the note "tcp with header
    // auto: read as plain tcp", which the reader hands back as its result.
    note = "tcp with header " + type + ": read as plain tcp";
    return transport::Tcp{};
  }
  transport::TcpHttp http;
  // Path and host are taken independently. A link with only one of them keeps the default of the
  // other.
  if (path)
    if (auto paths = split_trimmed_non_empty(*path, ","); !paths.empty()) http.path = std::move(paths);
  if (host)
    if (auto hosts = split_trimmed_non_empty(*host, ","); !hosts.empty()) http.host = std::move(hosts);
  return http;
}

// The transport of a VLESS or Trojan link from its query.
std::expected<Transport, std::string> query_transport(const QueryMap& query, LinkNote& note) {
  // A missing type becomes the empty name, which the first branch below reads as TCP.
  const std::string name = ascii_lower(query_first(query, {"type"}).value_or(std::string()));
  const auto path = query_first(query, {"path"});
  const auto host = query_first(query, {"host"});
  if (name.empty() || name == "tcp")
    return tcp_transport(query_first(query, {"headerType"}).value_or(""), path, host, note);
  if (name == "ws") {
    transport::Ws ws{.path = path};
    // The host travels as a "Host" header here, while xhttp and httpupgrade have a host field of
    // their own. Without the parameter the headers stay unset.
    if (host) ws.headers = std::map<std::string, std::string>{{"Host", *host}};
    return ws;
  }
  if (name == "h2" || name == "http") return http_transport(path, host);
  if (name == "grpc")
    return transport::Grpc{.service_name = query_service_name(query_first(query, {"serviceName"}), query)};
  if (name == "xhttp" || name == "splithttp") {
    transport::Xhttp xhttp{.path = path, .host = host, .mode = query_first(query, {"mode"})};
    if (const auto* extra = query_get(query, "extra")) xhttp.extra = json_object_text(*extra);
    return xhttp;
  }
  if (name == "httpupgrade") return transport::HttpUpgrade{.path = path, .host = host};
  return std::unexpected("unsupported transport: " + name);
}

// Gives a pointer into `object`, valid only while that object lives unchanged, or null when the
// key is absent. A non-object also gives null, which read_vmess relies on: it does not check the
// root itself, so a JSON array ends as "vmess: missing add".
const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A member of another type counts as absent, while an empty text is returned as present. Callers
// that treat "" as unset must test for it.
std::optional<std::string> member_text(const Value& object, std::string_view key) {
  const auto* value = member(object, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A JSON integer or a text of decimal digits (optional "+") within `max`.
std::optional<std::uint32_t> json_number(const Value* value, std::uint32_t max) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned numbers, so this case goes first and the next one
  // sees only signed values. With max 65535, 443 is taken and 70000 gives nullopt.
  if (value->is_number_unsigned()) {
    const auto n = value->get<std::uint64_t>();
    if (n <= max) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value->is_number_integer()) {
    const auto n = value->get<std::int64_t>();
    // The sign is tested before the cast, so -1 is refused as negative rather than compared as a
    // huge unsigned number.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint32_t>(n);
    return std::nullopt;
  }
  if (value->is_string()) return parse_decimal(value->get_ref<const std::string&>(), max);
  return std::nullopt;
}

// The counterpart of query_transport for the JSON form. A missing, non-string or empty "net" is
// TCP.
std::expected<Transport, std::string> vmess_transport(const Value& object, LinkNote& note) {
  const std::string name = ascii_lower(member_text(object, "net").value_or("tcp"));
  const auto path = member_text(object, "path");
  const auto host = member_text(object, "host");
  // In this JSON "net" names the transport and "type" the TCP header, whereas in a URL query
  // "type" names the transport and "headerType" the header.
  if (name.empty() || name == "tcp") return tcp_transport(member_text(object, "type").value_or(""), path, host, note);
  if (name == "ws") {
    transport::Ws ws{.path = path};
    // An empty "host" text adds no header, as if the key were missing.
    if (host && !host->empty()) ws.headers = std::map<std::string, std::string>{{"Host", *host}};
    return ws;
  }
  if (name == "h2" || name == "http") return http_transport(path, host);
  // The gRPC service name is carried in "path" here, not in a key of its own.
  if (name == "grpc") return transport::Grpc{.service_name = path};
  if (name == "xhttp" || name == "splithttp") return transport::Xhttp{.path = path, .host = host};
  if (name == "httpupgrade") return transport::HttpUpgrade{.path = path, .host = host};
  return std::unexpected("unsupported transport: " + name);
}

}  // namespace

// Unlike the URL readers below, this one has no LinkUrlParts to pass to fill_node, so it sets the
// node's fields itself while walking the JSON keys.
Result read_vmess(std::string_view text, ProxyNode& node) {
  // The prefix must be wholly lower or wholly upper case, and either form is the 8 characters cut
  // off on the next line.
  if (!text.starts_with("vmess://") && !text.starts_with("VMESS://")) return std::unexpected("not vmess uri");
  auto decoded = decode_base64_lenient(text.substr(8));
  if (!decoded) return std::unexpected(decoded.error());
  auto parsed = json::parse_json(*decoded);
  if (!parsed) return std::unexpected("vmess json: " + parsed.error().message());
  const Value& object = *parsed;

  // Presence decides, not type: with "ps": 7 and "name": "x" the node is called "vmess", and
  // "name" is read only when "ps" is absent.
  if (const auto* ps = member(object, "ps")) {
    node.name = ps->is_string() ? ps->get<std::string>() : "vmess";
  } else {
    node.name = member_text(object, "name").value_or("vmess");
  }
  const auto* add = member(object, "add");
  // "host" stands in for the server only when "add" is absent. An "add" that is not text refuses
  // the link.
  if (add == nullptr) add = member(object, "host");
  if (add == nullptr || !add->is_string()) return std::unexpected("vmess: missing add");
  node.server = add->get<std::string>();
  // The limit of 65535 makes the cast to 16 bits below lossless. Both 443 and "443" are accepted.
  const auto port = json_number(member(object, "port"), 65535);
  if (!port) return std::unexpected("vmess: missing port");
  node.port = static_cast<std::uint16_t>(*port);
  auto uuid = member_text(object, "id");
  if (!uuid) return std::unexpected("vmess: missing id");

  proto::Vmess config{.uuid = std::move(*uuid)};
  // A missing, malformed or too large "aid" becomes 0 instead of refusing the link: "64" gives 64,
  // 70000 gives 0.
  config.alter_id = static_cast<std::uint16_t>(json_number(member(object, "aid"), 65535).value_or(0));
  const auto* security = member(object, "scy");
  if (security == nullptr) security = member(object, "security");
  // "security" is consulted only when "scy" is absent, and a value that is not text falls back to
  // "auto".
  config.security = security != nullptr && security->is_string() ? security->get<std::string>() : "auto";

  const auto tls = member_text(object, "tls");
  const bool wants_tls = tls && !tls->empty() && *tls != "none";
  const auto* sni = member(object, "sni");
  // "host" can fill several roles at once: server name for TLS when "sni" is absent, server when
  // "add" is absent, and host of the transport.
  if (sni == nullptr) sni = member(object, "host");
  LinkNote note;
  auto transport = vmess_transport(object, note);
  if (!transport) return std::unexpected(transport.error());

  if (wants_tls) {
    node.tls = TlsConfig{.enabled = true};
    if (sni != nullptr && sni->is_string()) node.tls->server_name = sni->get<std::string>();
  }
  node.protocol = Protocol::Vmess;
  node.transport = std::move(*transport);
  node.config = std::move(config);
  node.source = "vmess";
  return note;
}

// read_secret_link supplies the uuid and the URL parts, the query supplies TLS and transport, and
// fill_node sets the common fields.
Result read_vless(std::string_view text, ProxyNode& node) {
  auto link = read_secret_link(text, "vless", "uuid");
  if (!link) return std::unexpected(link.error());
  // This refers into `link`, and fill_node receives the same parts as a mutable reference, so the
  // query is read in full before that call.
  const auto& query = link->parts.query;

  std::optional<TlsConfig> tls;
  // Only "tls" and "reality" create a TLS config. With another value, or none, node.tls is left
  // empty.
  const auto security = query_first(query, {"security"}).value_or("none");
  if (security == "tls" || security == "reality") {
    tls = TlsConfig{.enabled = true};
    tls->server_name = query_first(query, {"sni", "host"});
    tls->insecure = query_flag(query, {"allowInsecure", "insecure"});
    if (const auto* alpn = query_get(query, "alpn")) tls->alpn = split_comma_list(*alpn);
    if (const auto* fp = query_get(query, "fp")) tls->utls_fingerprint = normalize_utls_fingerprint(*fp);
    tls->reality_public_key = query_first(query, {"pbk"});
    tls->reality_short_id = query_first(query, {"sid"});
  }
  LinkNote note;
  auto transport = query_transport(query, note);
  if (!transport) return std::unexpected(transport.error());
  proto::Vless config{.uuid = std::move(link->secret), .flow = query_first_non_empty(query, {"flow"})};

  fill_node(node, Protocol::Vless, "vless", std::nullopt, link->parts, std::move(config));
  node.tls = std::move(tls);
  node.transport = std::move(*transport);
  return note;
}

// Follows the same steps as read_vless, but the secret is a password and TLS is the default.
Result read_trojan(std::string_view text, ProxyNode& node) {
  auto link = read_secret_link(text, "trojan", "password");
  if (!link) return std::unexpected(link.error());
  const auto& query = link->parts.query;

  // TLS unless the link turns it off, which is kept as said (a plain Trojan
  // server answers nothing to a TLS hello, and a core that always speaks TLS
  // to Trojan must refuse the node).
  TlsConfig tls;
  // A missing security counts as "tls", and only "none" in some letter case skips the block. The
  // config is stored in the node either way, whereas VLESS without TLS stores none.
  if (ascii_lower(query_first(query, {"security"}).value_or("tls")) != "none") {
    tls.enabled = true;
    // The keys differ from VLESS: the server name comes from "sni" or "peer", not "host", and only
    // "allowInsecure" is looked up.
    tls.server_name = query_first(query, {"sni", "peer"});
    tls.insecure = query_flag(query, {"allowInsecure"});
    if (const auto* alpn = query_get(query, "alpn")) tls.alpn = split_comma_list(*alpn);
    if (const auto* fp = query_get(query, "fp")) tls.utls_fingerprint = normalize_utls_fingerprint(*fp);
  }
  LinkNote note;
  auto transport = query_transport(query, note);
  if (!transport) return std::unexpected(transport.error());

  fill_node(node, Protocol::Trojan, "trojan", std::nullopt, link->parts,
                        proto::Trojan{.password = std::move(link->secret)});
  node.tls = std::move(tls);
  node.transport = std::move(*transport);
  return note;
}

}  // namespace brevanto::subscription::links
