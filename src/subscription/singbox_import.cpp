/*
 * Turns sing-box JSON into nodes, plus a list of the entries that were skipped and why.
 * import_singbox_outbounds first tries the lazy reader, which takes an object with "outbounds",
 * and falls back to a full parse that also accepts a bare array or a single outbound. Both ways
 * send each element through read_listed_outbound and collect the results in parsed_from, so one
 * bad entry does not fail the import. The import fails when no node is left.
 */
#include "subscription/singbox_import.hpp"

#include <fmt/format.h>

#include <optional>
#include <variant>
#include <vector>

#include "base/parallel_runs.hpp"

#include "domain/node_id.hpp"
#include "json/parse.hpp"
#include "subscription/json_fields.hpp"
#include "subscription/singbox_readers.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription {
namespace {

using singbox::ReadResult;

// The comparison is exact, so callers pass a lower-cased type.
bool is_non_node_type(std::string_view lower) {
  static constexpr std::string_view k_types[] = {"dns",    "pass",    "block",    "relay",
                                                 "direct", "urltest", "selector", "loadbalance"};
  for (const auto type : k_types)
    if (type == lower) return true;
  return false;
}

// Picks the reader for the protocol. A Protocol value without a reader ends at the refusal after
// the switch, so a new protocol needs a case here before it can be imported.
ReadResult read_protocol(Protocol protocol, const json::Value& outbound) {
  using namespace singbox;
  switch (protocol) {
    case Protocol::Shadowsocks:
      return read_singbox_shadowsocks(outbound);
    case Protocol::Vmess:
      return read_singbox_vmess(outbound);
    case Protocol::Vless:
      return read_singbox_vless(outbound);
    case Protocol::Trojan:
      return read_singbox_trojan(outbound);
    case Protocol::AnyTls:
      return read_singbox_anytls(outbound);
    case Protocol::Naive:
      return read_singbox_naive(outbound);
    case Protocol::Http:
      return read_singbox_http(outbound);
    case Protocol::Socks5:
      return read_singbox_socks(outbound);
    case Protocol::Hysteria:
      return read_singbox_hysteria(outbound);
    case Protocol::Hysteria2:
      return read_singbox_hysteria2(outbound);
    case Protocol::Tuic:
      return read_singbox_tuic(outbound);
    case Protocol::ShadowTls:
      return read_singbox_shadowtls(outbound);
    case Protocol::Snell:
      return read_singbox_snell(outbound);
    case Protocol::Ssh:
      return read_singbox_ssh(outbound);
    case Protocol::Tor:
      return read_singbox_tor(outbound);
    case Protocol::WireGuard:
      return read_singbox_wireguard(outbound);
    case Protocol::Masque:
    case Protocol::Unknown:
      break;
  }
  return std::unexpected("sing-box config cannot carry masque outbounds");
}

struct Endpoint {
  std::string server;
  std::uint16_t port = 0;
};

// Finds where the node connects, which depends on the protocol: WireGuard may keep it in a peer,
// Tor may leave it out, and the others must state it.
std::expected<Endpoint, std::string> read_endpoint(Protocol protocol, const json::Value& outbound) {
  if (protocol == Protocol::WireGuard) {
    if (const auto* peer = singbox::first_peer(outbound)) {
      // Server and port fall back to the outbound separately: a peer with an address but no port,
      // under an outbound with server_port 51820, gives the peer's address and 51820. Without a
      // peer, WireGuard is read like an ordinary outbound below.
      auto server = json_first_text(*peer, {"address", "server"});
      if (!server) server = json_first_text(outbound, {"server"});
      if (!server) return std::unexpected("wireguard: missing server");
      auto port = json_first_u16(*peer, {"port", "server_port"});
      if (!port) port = json_first_u16(outbound, {"server_port", "port"});
      if (!port) return std::unexpected("wireguard: missing port");
      return Endpoint{std::move(*server), *port};
    }
  }
  // Tor does not fail here: a missing server becomes "localhost" and a missing port 0.
  if (protocol == Protocol::Tor)
    return Endpoint{json_first_text(outbound, {"server"}).value_or("localhost"),
                    json_first_u16(outbound, {"server_port", "port"}).value_or(0)};
  auto server = json_first_text(outbound, {"server"});
  if (!server) return std::unexpected("missing server");
  const auto port = json_first_u16(outbound, {"server_port", "port"});
  if (!port) return std::unexpected("missing or invalid server_port");
  return Endpoint{std::move(*server), *port};
}

// One proxy outbound to a node, or the reason it is skipped.
std::expected<ProxyNode, std::string> read_outbound(const json::Value& outbound, const std::string& type,
                                                    const std::optional<std::string>& tag) {
  // The lower-cased form serves matching and the generated name. The type as written is kept for
  // the error text and node.source.
  const auto lower = ascii_lower(type);
  const auto protocol = parse_protocol_name(lower);
  if (!protocol) return std::unexpected("unsupported type: " + type);
  auto endpoint = read_endpoint(*protocol, outbound);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));

  ProxyNode node;
  // An untagged outbound gets a name such as "trojan-example.com-443". This has to precede the
  // move of endpoint->server two lines down.
  node.name = tag ? *tag : fmt::format("{}-{}-{}", lower, endpoint->server, endpoint->port);
  node.protocol = *protocol;
  node.server = std::move(endpoint->server);
  node.port = endpoint->port;
  node.udp = json_first_bool(outbound, {"udp"});
  auto settings = read_protocol(*protocol, outbound);
  if (!settings) return std::unexpected(std::move(settings.error()));
  node.config = std::move(settings->config);
  node.tls = std::move(settings->tls);
  node.transport = std::move(settings->transport);
  node.source = type;
  // The id is assigned last, when the other fields set here are in place.
  return assign_node_id(std::move(node));
}

}  // namespace

// The size is checked before parsing, so an oversized text is refused without building a document
// from it.
std::expected<json::Value, AppError> parse_subscription_json(std::string_view text) {
  if (text.size() > k_max_json_text_bytes)
    return std::unexpected(AppError::subscription_parse(
        fmt::format("invalid json: JSON text too large ({} bytes, max {})", text.size(), k_max_json_text_bytes)));
  auto value = json::parse_json(text);
  if (!value) return std::unexpected(AppError::subscription_parse("invalid json: " + value.error().message()));
  return std::move(*value);
}

// Decides whether a lone object is worth importing. Types that are not nodes pass on their type
// alone, so a single {"type": "direct"} is later reported as holding no proxies instead of as an
// unrecognised document.
bool looks_like_singbox_outbound(const json::Value& object) {
  if (!object.is_object()) return false;
  const auto type = json_first_text(object, {"type"});
  if (!type) return false;
  const auto lower = ascii_lower(*type);
  if (is_non_node_type(lower)) return true;
  if (!parse_protocol_name(lower)) return false;
  if (object.contains("server") || object.contains("server_port") || object.contains("tag")) return true;
  // These two may lack a server of their own, since read_endpoint has a default for Tor and looks
  // into the peer for WireGuard, so the type is enough.
  return lower == "tor" || lower == "wireguard";
}

namespace {

// What one listed outbound becomes: a node, or the entry saying why not.
using OutboundEntry = std::variant<ProxyNode, SkippedEntry>;

// Gives an entry for whatever it is passed, with failures turned into a SkippedEntry. `index` is
// the position in the source list and names entries that have no tag.
OutboundEntry read_listed_outbound(std::size_t index, const json::Value& outbound) {
  if (!outbound.is_object())
    return SkippedEntry{.name = fmt::format("index-{}", index), .reason = "outbound is not an object"};
  const auto tag = json_first_text(outbound, {"tag", "name"});
  const auto type = json_first_text(outbound, {"type"});
  // A selector, direct or other such outbound without a tag stays unnamed:
  // it stands for nothing the user imported.
  if (type && is_non_node_type(ascii_lower(*type)))
    return SkippedEntry{.name = tag, .reason = "skipped outbound type: " + ascii_lower(*type)};
  // A missing type takes the same error path as a failed read, so both are reported with the tag
  // or index below.
  auto node = type ? read_outbound(outbound, *type, tag) : std::unexpected<std::string>("missing type");
  if (node) return std::move(*node);
  return SkippedEntry{.name = tag ? *tag : fmt::format("index-{}", index), .reason = std::move(node.error())};
}

// Splits the entries while keeping their order in each list. If no node is found the whole result
// is an error, and the reasons gathered in `skipped` are not returned.
std::expected<ParsedSubscription, AppError> parsed_from(std::vector<OutboundEntry> entries) {
  ParsedSubscription parsed{.format = SubscriptionFormat::SingboxJson};
  parsed.nodes.reserve(entries.size());
  for (auto& entry : entries) {
    if (auto* node = std::get_if<ProxyNode>(&entry))
      parsed.nodes.push_back(std::move(*node));
    else
      parsed.skipped.push_back(std::move(std::get<SkippedEntry>(entry)));
  }
  if (parsed.nodes.empty()) return std::unexpected(AppError::no_proxies_found());
  return parsed;
}

// Outbounds read side by side in a few runs, joined in order.
constexpr std::size_t k_outbounds_per_run = 1024;
constexpr std::size_t k_most_runs = 4;

}  // namespace

// nullopt means the text is not for this reader and the caller should parse it in full. An engaged
// result, error included, is final.
std::optional<std::expected<ParsedSubscription, AppError>> import_singbox_configuration_text(std::string_view text) {
  // Left to the fallback, where parse_subscription_json reports the size as an error.
  if (text.size() > k_max_json_text_bytes) return std::nullopt;
  const auto document = json::LazyDocument::open(text);
  if (!document || !document->root_is_object()) return std::nullopt;
  auto elements = document->elements("outbounds");
  if (!elements) return std::nullopt;
  if (elements->size() > k_max_proxy_entries)
    return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));
  // Created at full size so that each run writes only its own slots: the runs do not contend for
  // the vector, and the source order holds whichever finishes first. Until then a slot holds a
  // default-constructed ProxyNode.
  std::vector<OutboundEntry> entries(elements->size());
  const std::size_t runs = run_count(elements->size(), k_outbounds_per_run, k_most_runs);
  for_each_run(elements->size(), runs, [&](std::size_t, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) entries[i] = read_listed_outbound(i, (*elements)[i].to_value());
  });
  return parsed_from(std::move(entries));
}

std::expected<ParsedSubscription, AppError> import_singbox_document(const json::Value& root) {
  // Holds pointers into `root` to avoid copying the outbounds, so `root` must stay unchanged until
  // the last loop is done.
  std::vector<const json::Value*> outbounds;
  const auto take_list = [&](const json::Value& list) -> bool {
    // The limit is tested before anything is reserved or stored, and the false result becomes the
    // error after the branches.
    if (list.size() > k_max_proxy_entries) return false;
    outbounds.reserve(list.size());
    for (const auto& item : list) outbounds.push_back(&item);
    return true;
  };
  bool listed = true;
  if (root.is_array()) {
    listed = take_list(root);
  } else if (const auto it = root.is_object() ? root.find("outbounds") : root.end();
             it != root.end() && it->is_array()) {
    listed = take_list(*it);
  } else if (looks_like_singbox_outbound(root)) {
    // An object whose "outbounds" is missing or not an array can still be imported as a single
    // outbound.
    outbounds.push_back(&root);
  } else {
    return std::unexpected(AppError::subscription_parse("no sing-box outbounds found"));
  }
  if (!listed) return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));

  std::vector<OutboundEntry> entries;
  entries.reserve(outbounds.size());
  for (std::size_t i = 0; i < outbounds.size(); ++i) entries.push_back(read_listed_outbound(i, *outbounds[i]));
  return parsed_from(std::move(entries));
}

// The text is trimmed first, so input that trims to nothing is reported as empty and not as broken
// JSON.
std::expected<ParsedSubscription, AppError> import_singbox_outbounds(std::string_view text) {
  text = trim_input_text(text);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  // An error from the lazy reader, such as too many entries, is returned at once. A root array
  // gives nullopt there and goes on to the full parse.
  if (auto read = import_singbox_configuration_text(text)) return std::move(*read);
  auto root = parse_subscription_json(text);
  if (!root) return std::unexpected(std::move(root.error()));
  return import_singbox_document(*root);
}

}  // namespace brevanto::subscription
