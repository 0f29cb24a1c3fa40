/*
 * Turns a Clash document, given as YAML text or as parsed JSON, into nodes plus a list of skipped
 * entries. JSON is first converted to YAML values, so both forms end in import_documents and share
 * one set of readers. That function gathers pointers to the entries of all documents, reads each
 * into a node, and attaches the resolver settings found along the way once the nodes are in place.
 * An entry that cannot be read is skipped with its reason; the import as a whole fails on
 * unreadable input, too many entries, or no node at all.
 */
#include "subscription/clash_import.hpp"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "domain/node_id.hpp"
#include "subscription/clash_readers.hpp"
#include "subscription/node_runs.hpp"
#include "subscription/server_resolver.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"
#include "subscription/yaml_writer.hpp"

namespace brevanto::subscription {
namespace {

using clash::EntrySettings;
using clash::ReadResult;

// Compared in lower case, so "SSR" matches too. read_entry asks this before parse_protocol_name,
// so these types become nodes without a protocol reader.
bool is_pass_through_type(std::string_view type) {
  const auto lower = ascii_lower(type);
  return lower == "ssr" || lower == "mieru" || lower == "openvpn";
}

// The index is zero-based and runs on across documents: the third entry of all is "index-2".
std::string index_name(std::size_t index) { return fmt::format("index-{}", index); }

// JSON values as the YAML values their text would give: objects become
// mappings (in the JSON value's key order), numbers keep their kind. Depth is
// bounded by the JSON reader; the number of values by the same bound as YAML
// documents, so that a huge document fails instead of being copied whole.
class JsonToYaml {
 public:
  // Counts the value before looking at it, containers included and keys not: {"a": [1, 2]} takes
  // four, the object, the array and the two numbers. The first failure inside a container ends the
  // whole conversion.
  std::expected<yaml::Value, std::string> convert(const json::Value& value) {
    if (++nodes_ > yaml::k_max_nodes) return std::unexpected(fmt::format("more than {} nodes", yaml::k_max_nodes));
    switch (value.type()) {
      case json::Value::value_t::boolean:
        return yaml::Value{value.get<bool>()};
      // nlohmann's parser stores a non-negative integer as unsigned, so one above the signed
      // 64-bit maximum keeps its value here.
      case json::Value::value_t::number_unsigned:
        return yaml::Value{value.get<std::uint64_t>()};
      case json::Value::value_t::number_integer:
        return yaml::Value{value.get<std::int64_t>()};
      case json::Value::value_t::number_float:
        return yaml::Value{value.get<double>()};
      case json::Value::value_t::string:
        return yaml::Value{value.get<std::string>()};
      case json::Value::value_t::array: {
        yaml::Sequence items;
        items.reserve(value.size());
        for (const auto& item : value) {
          auto converted = convert(item);
          if (!converted) return converted;
          items.push_back(std::move(*converted));
        }
        return yaml::Value{std::move(items)};
      }
      case json::Value::value_t::object: {
        yaml::Mapping mapping;
        mapping.reserve(value.size());
        for (const auto& [key, item] : value.items()) {
          auto converted = convert(item);
          if (!converted) return converted;
          mapping.push_back(yaml::MappingEntry{yaml::Value{std::string(key)}, std::move(*converted)});
        }
        return yaml::Value{std::move(mapping)};
      }
      // JSON null comes here, as would the library's binary and discarded kinds.
      default:
        return yaml::Value{};
    }
  }

 private:
  // Not reset between calls, so the bound holds for everything one converter is given.
  std::size_t nodes_ = 0;
};

// None when the writer gives no text or only white space; the node is then kept without its raw
// text. The trimmed view points into the local text, hence the copy on return.
std::optional<std::string> entry_raw_text(const yaml::Value& entry) {
  auto text = yaml::write_flow(entry, k_max_raw_entry_bytes);
  if (!text) return std::nullopt;
  const auto trimmed = trim_unicode_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Fields come from the untagged entry, the raw text from the tagged one. Nothing here fails: a
// missing server becomes empty and a missing or invalid port 0, while the type stays as written in
// `source`.
ProxyNode pass_through_node(const yaml::Value& tagged_entry, const yaml::Value& entry, std::string type,
                            std::size_t index) {
  ProxyNode node;
  node.name = yaml_get_string(entry, {"name"}).value_or(index_name(index));
  node.protocol = Protocol::Unknown;
  node.server = yaml_get_string(entry, {"server"}).value_or("");
  node.port = yaml_get_port(entry, {"port"}).value_or(0);
  node.udp = yaml_get_bool(entry, {"udp"});
  node.config = proto::Unknown{};
  node.transport = transport::Tcp{};
  node.source = std::move(type);
  node.raw = entry_raw_text(tagged_entry);
  return assign_node_id(std::move(node));
}

// One entry to a node, or the reason it is skipped.
std::expected<ProxyNode, std::string> read_entry(const yaml::Value& tagged_entry, std::size_t index) {
  // Lookups need the value beneath a YAML tag; the tagged one is kept for the raw text.
  const auto& entry = tagged_entry.untagged();
  if (entry.as_mapping() == nullptr) return std::unexpected("proxy entry is not a map");
  auto type = yaml_get_string(entry, {"type"});
  if (!type) return std::unexpected("missing type");
  if (is_pass_through_type(*type)) return pass_through_node(tagged_entry, entry, std::move(*type), index);
  const auto protocol = parse_protocol_name(*type);
  if (!protocol) return std::unexpected(fmt::format("unsupported type: {}", *type));

  ProxyNode node;
  node.name = yaml_get_string(entry, {"name"}).value_or("unnamed");
  node.protocol = *protocol;
  // Tor alone may lack a server or port; for the other protocols either lack skips the entry.
  if (*protocol == Protocol::Tor) {
    node.server = yaml_get_string(entry, {"server"}).value_or("localhost");
    node.port = yaml_get_port(entry, {"port"}).value_or(0);
  } else {
    auto server = yaml_get_string(entry, {"server"});
    if (!server) return std::unexpected("missing server");
    const auto port = yaml_get_port(entry, {"port"});
    if (!port) return std::unexpected("missing or invalid port");
    node.server = std::move(*server);
    node.port = *port;
  }
  node.udp = yaml_get_bool(entry, {"udp"});

  // Takes the type as a view, so `type` may be moved into `source` only after this call.
  auto settings = clash::read_protocol(*protocol, entry, *type);
  if (!settings) return std::unexpected(std::move(settings.error()));
  node.config = std::move(settings->config);
  node.tls = std::move(settings->tls);
  node.transport = std::move(settings->transport);
  node.source = std::move(*type);
  node.raw = entry_raw_text(tagged_entry);
  return assign_node_id(std::move(node));
}

// The entries are pointers into `documents`, which must stay alive and unchanged until the nodes
// are read. The entry limit counts all documents together.
std::expected<ParsedSubscription, AppError> import_documents(const std::vector<yaml::Value>& documents) {
  std::vector<const yaml::Value*> entries;
  ServerResolverSources sources;
  const auto add_entries = [&](const yaml::Sequence& items) {
    for (const auto& item : items) entries.push_back(&item);
  };
  for (const auto& document : documents) {
    const auto& root = document.untagged();
    // A top-level list is taken as the proxies themselves.
    if (const auto* items = root.as_sequence()) {
      add_entries(*items);
    } else if (root.as_mapping() != nullptr) {
      if (const auto* proxies = root.find("proxies"))
        if (const auto* items = proxies->untagged().as_sequence()) add_entries(*items);
      // Read even when the mapping has no proxies, so a separate document can supply the
      // nameservers.
      read_proxy_server_nameservers(sources, root);
    }
    // Nothing past the limit is read, so say so as soon as it is passed.
    if (entries.size() > k_max_proxy_entries)
      return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));
  }
  // An empty `proxies` list ends here too, unlike a list whose entries were all skipped.
  if (entries.empty()) return std::unexpected(AppError::subscription_parse("no `proxies` list found in clash yaml"));

  ParsedSubscription parsed{.format = SubscriptionFormat::ClashYaml};
  parsed.nodes = read_nodes_side_by_side(
      entries.size(),
      [&](std::size_t i, ProxyNode& node) -> std::expected<void, std::string> {
        // Touches only its own node and otherwise just reads, so entries do not depend on each
        // other's order.
        auto read = read_entry(*entries[i], i);
        if (!read) return std::unexpected(std::move(read.error()));
        node = std::move(*read);
        return {};
      },
      [&](std::size_t i, std::string reason) {
        // read_entry hands back only the reason, so the name is looked up again. The append takes
        // no lock: these calls must come one at a time.
        const auto& entry = entries[i]->untagged();
        auto name = entry.as_mapping() != nullptr ? yaml_get_string(entry, {"name"}) : std::nullopt;
        parsed.skipped.push_back(SkippedEntry{.name = name.value_or(index_name(i)), .reason = std::move(reason)});
      });
  if (parsed.nodes.empty()) return std::unexpected(AppError::no_proxies_found());
  attach_server_resolvers(sources, parsed.nodes);
  return parsed;
}

}  // namespace

namespace clash {

// `type` as written serves only read_http and the error text. Unknown has no reader and falls out
// to the error.
ReadResult read_protocol(Protocol protocol, const yaml::Value& entry, std::string_view type) {
  switch (protocol) {
    case Protocol::Shadowsocks:
      return read_shadowsocks(entry);
    case Protocol::Vmess:
      return read_vmess(entry);
    case Protocol::Vless:
      return read_vless(entry);
    case Protocol::Trojan:
      return read_trojan(entry);
    case Protocol::Hysteria2:
      return read_hysteria2(entry);
    case Protocol::Tuic:
      return read_tuic(entry);
    case Protocol::Socks5:
      return read_socks5(entry);
    case Protocol::Http:
      return read_http(entry, type);
    case Protocol::Hysteria:
      return read_hysteria(entry);
    case Protocol::ShadowTls:
      return read_shadowtls(entry);
    case Protocol::Ssh:
      return read_ssh(entry);
    case Protocol::Naive:
      return read_naive(entry);
    case Protocol::Tor:
      return read_tor(entry);
    case Protocol::WireGuard:
      return read_wireguard(entry);
    case Protocol::AnyTls:
      return read_anytls(entry);
    case Protocol::Snell:
      return read_snell(entry);
    case Protocol::Masque:
      return read_masque(entry);
    case Protocol::Unknown:
      break;
  }
  return std::unexpected(fmt::format("unsupported type: {}", type));
}

}  // namespace clash

// Blank text is caught before the parser, so it is reported as an empty subscription and not as
// invalid YAML.
std::expected<ParsedSubscription, AppError> import_clash_proxies(std::string_view text) {
  text = trim_input_text(text);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());
  auto documents = yaml::parse_yaml_stream(text);
  if (!documents) return std::unexpected(AppError::subscription_parse("invalid yaml: " + documents.error()));
  return import_documents(*documents);
}

std::expected<ParsedSubscription, AppError> import_clash_json(const json::Value& document) {
  // Lets values other than arrays through; import_documents deals with those. Asked before
  // converting, so an oversized list is never copied.
  const auto too_many = [](const json::Value& list) { return list.is_array() && list.size() > k_max_proxy_entries; };
  const auto failed = [](const std::string& error) {
    return std::unexpected(AppError::subscription_parse("clash json: " + error));
  };
  // One converter for all the keys below, so they share a single node count.
  JsonToYaml converter;
  std::vector<yaml::Value> documents;
  if (document.is_object()) {
    if (const auto proxies = document.find("proxies"); proxies != document.end() && too_many(*proxies))
      return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));
    // Only the keys the import reads are copied: rules and groups can be far
    // larger than the proxies.
    yaml::Mapping root;
    for (const auto& [key, value] : document.items()) {
      if (key != "proxies" && key != "dns" && key != "hosts") continue;
      auto converted = converter.convert(value);
      if (!converted) return failed(converted.error());
      root.push_back(yaml::MappingEntry{yaml::Value{std::string(key)}, std::move(*converted)});
    }
    documents.push_back(yaml::Value{std::move(root)});
  } else {
    // A document that is neither object nor array is converted as well, and then fails in
    // import_documents for want of a list.
    if (too_many(document)) return std::unexpected(AppError::too_many_proxy_entries(k_max_proxy_entries));
    auto converted = converter.convert(document);
    if (!converted) return failed(converted.error());
    documents.push_back(std::move(*converted));
  }
  return import_documents(documents);
}

}  // namespace brevanto::subscription
