// The sing-box document: nodes to outbounds, then groups, chains, DNS, rule
// sets, route rules, inbounds and the controller, in that fixed order.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <unordered_set>

#include "base/ascii.hpp"
#include "base/parallel_runs.hpp"
#include "base/unicode_space.hpp"
#include "config/singbox/singbox_config.hpp"
#include "config/singbox/singbox_dns.hpp"
#include "config/singbox/singbox_groups.hpp"
#include "config/singbox/singbox_parts.hpp"
#include "domain/node_id.hpp"
#include "domain/settings.hpp"
#include "log/app_log.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::config {

namespace {

constexpr std::string_view k_singbox_log_target = "singbox_config";
constexpr std::uint16_t k_diag_port = 26486;

std::string_view listen_address(bool allow_lan) { return allow_lan ? "0.0.0.0" : "127.0.0.1"; }

Json listener(std::string_view type, std::string tag, bool allow_lan, std::uint16_t port) {
  return Json{{"type", type}, {"tag", std::move(tag)}, {"listen", listen_address(allow_lan)}, {"listen_port", port}};
}

std::string_view tun_stack(std::string_view text) {
  const auto lowered = ascii_lower(text);
  if (lowered == "system") return "system";
  if (lowered == "gvisor") return "gvisor";
  return "mixed";
}

std::vector<Json> build_inbounds(const ConfigBuildInputs& in, std::span<const std::string> tags, bool diag) {
  std::vector<Json> out;
  out.push_back(listener("mixed", "mixed-in", in.allow_lan, in.mixed_port));
  for (const auto& extra : in.extra_inbounds)
    out.push_back(listener(extra.kind, fmt::format("in-{}-{}", extra.kind, extra.port), extra.allow_lan, extra.port));
  if (diag) out.push_back(listener("mixed", "diag-in", false, in.diag_port ? in.diag_port : k_diag_port));
  if (in.probe_inbound) {
    Json probe = listener("mixed", "probe-in", false, in.probe_inbound->port);
    Json users = Json::array();
    for (const auto& tag : tags) users.push_back(Json{{"username", tag}, {"password", in.probe_inbound->password}});
    probe["users"] = std::move(users);
    out.push_back(std::move(probe));
  }
  if (in.tun_enabled) {
    Json address = Json::array({"172.19.0.1/30"});
    if (in.tun_ipv6_enabled) address.push_back("fdfe:dcba:9876::1/126");
    out.push_back(Json{{"type", "tun"},
                       {"tag", "tun-in"},
                       {"address", std::move(address)},
                       {"mtu", 9000},
                       {"auto_route", true},
                       {"strict_route", true},
                       {"route_exclude_address", Json::array({"127.0.0.0/8", "::1/128"})},
                       {"stack", tun_stack(in.tun_stack)}});
  }
  return out;
}

std::string_view controller_mode(OutboundMode mode) {
  switch (mode) {
    case OutboundMode::Global: return "global";
    case OutboundMode::Direct: return "direct";
    case OutboundMode::Rule: break;
  }
  return "rule";
}

// The controller on loopback. Without a list of allowed origins sing-box
// answers any page's cross-origin requests; the one origin named here no page
// can have, and the program's own client sends no Origin, so only it and the
// tools the user hands the secret to reach the controller.
Json clash_api_section(const ConfigBuildInputs& in) {
  return Json{{"access_control_allow_origin", Json::array({k_controller_allowed_origin})},
              {"access_control_allow_private_network", false},
              {"default_mode", controller_mode(in.outbound_mode)},
              {"external_controller", fmt::format("127.0.0.1:{}", in.api_port)},
              {"secret", in.controller_secret}};
}

std::string_view final_outbound(const ConfigBuildInputs& in) {
  switch (in.outbound_mode) {
    case OutboundMode::Direct: return "direct";
    case OutboundMode::Global: return "proxy";
    case OutboundMode::Rule: break;
  }
  return route_final_target(in.route_final);
}

std::array<std::string_view, 2> core_process_names(CoreKind core) {
  switch (core) {
    case CoreKind::Singbox: return {"sing-box", "sing-box.exe"};
    case CoreKind::Xray: return {"xray", "xray.exe"};
    case CoreKind::Mihomo: break;
  }
  return {"mihomo", "mihomo.exe"};
}

// Servers for the per-node resolvers that outbounds name (`referenced`, in
// the document's order, each once), and the fixed addresses of node servers
// pinned in the hosts server.
void add_node_resolvers(Json& dns, const std::string& resolver_tag, std::span<const std::string> referenced,
                        std::span<const ProxyNode> nodes) {
  if (!referenced.empty()) {
    std::unordered_map<std::string, DnsServerAddress> resolvers;
    for (const auto& node : nodes)
      if (auto r = node_resolver(node)) resolvers.emplace(std::move(r->tag), std::move(r->address));
    for (const auto& tag : referenced) {
      const auto it = resolvers.find(tag);
      if (it == resolvers.end()) continue;
      const auto& a = it->second;
      Json server = Json::object();
      server["type"] = dns_server_kind_scheme(a.kind);
      server["tag"] = tag;
      server["server"] = a.host;
      if (a.port) server["server_port"] = *a.port;
      if (a.path) server["path"] = *a.path;
      if (!is_ip_literal(a.host)) server["domain_resolver"] = resolver_tag;
      dns["servers"].push_back(std::move(server));
    }
  }
  std::vector<HostsPair> pinned;
  for (const auto& node : nodes) {
    if (!node.server_dns || !node.server_dns->host) continue;
    if (is_ip_literal(server_host_text(node.server))) continue;
    auto domain = trim_unicode_space(node.server);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    pinned.emplace_back(ascii_lower(domain), *node.server_dns->host);
  }
  merge_hosts_into_dns(dns, pinned);
}

}  // namespace

// Plain ASCII text without quotes, backslashes or control characters is
// copied as it is; anything else goes through the library's escaping.
static void append_string(std::string& out, const std::string& text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x80 && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
  } else {
    out += Json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
}

template <typename Integer>
static void append_integer(std::string& out, Integer value) {
  char buf[24];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// The library's two-space layout, written without its per-character escaping
// pass and without a serializer per scalar (each one looks up the locale):
// the document of a large store is megabytes of plain tags and ports.
void append_pretty(std::string& out, const Json& value, std::size_t depth) {
  auto newline = [&](std::size_t d) {
    out += '\n';
    out.append(2 * d, ' ');
  };
  switch (value.type()) {
    case Json::value_t::object: {
      const auto& members = value.get_ref<const Json::object_t&>();
      if (members.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : members) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_string(out, key);
        out += ": ";
        append_pretty(out, member, depth + 1);
      }
      newline(depth);
      out += '}';
      return;
    }
    case Json::value_t::array: {
      const auto& elements = value.get_ref<const Json::array_t&>();
      if (elements.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : elements) {
        if (!first) out += ',';
        first = false;
        newline(depth + 1);
        append_pretty(out, element, depth + 1);
      }
      newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    default: out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); return;
  }
}

namespace {

// A string member of an outbound, or nothing.
const std::string* text_member(const Json& outbound, std::string_view key) {
  const auto it = outbound.find(key);
  return it != outbound.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

void mark_tls_fragment(Json& outbound) {
  const auto tls = outbound.find("tls");
  if (tls == outbound.end() || !tls->is_object()) return;
  const auto enabled = tls->find("enabled");
  if (enabled != tls->end() && enabled->is_boolean() && enabled->get<bool>()) (*tls)["fragment"] = true;
}

// The tags and resolver names of the document's outbounds and endpoints, in
// document order, gathered as the objects are made.
struct OutboundNames {
  std::vector<std::string_view> tags;
  std::vector<std::string> resolvers;  // each once, first use first
  std::unordered_set<std::string> seen_resolvers;

  void note(const Json& outbound, std::vector<std::string_view>* keep_tags) {
    if (const auto* tag = text_member(outbound, "tag"); tag && keep_tags) keep_tags->push_back(*tag);
    if (const auto* resolver = text_member(outbound, "domain_resolver"); resolver && seen_resolvers.insert(*resolver).second)
      resolvers.push_back(*resolver);
  }
};

void log_duplicate_tags(std::span<const std::string_view> tags) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(tags.size());
  std::vector<std::string_view> repeated;
  for (const auto tag : tags)
    if (!seen.insert(tag).second) repeated.push_back(tag);
  if (!repeated.empty())
    append_app_log(LogLevel::Error, k_singbox_log_target,
                   fmt::format("生成结果存在重复 tag（将由内核校验拦截）: {}", fmt::join(repeated, ", ")));
}

// The element separator and indentation of the document's outbounds array.
constexpr std::size_t k_outbound_depth = 2;

void append_outbound_element(std::string& out, const Json& outbound, bool first) {
  if (!first) out += ',';
  out += '\n';
  out.append(2 * k_outbound_depth, ' ');
  append_pretty(out, outbound, k_outbound_depth);
}

// What writing the node outbounds leaves for the rest of the document.
struct NodeOutbounds {
  // The elements, each led by ",\n" and its indentation: one piece a run,
  // spliced into the document in order rather than joined first (a join is
  // a copy of megabytes into memory of its own).
  std::vector<std::string> pieces;
  std::size_t count = 0;
  std::vector<std::string> tags;           // every mapped node's tag, in node order
  std::vector<std::string> outbound_tags;  // the written elements' tags
  std::vector<std::string> resolvers;      // their domain resolvers
  std::vector<Json> endpoints;             // WireGuard nodes, kept as objects
  std::vector<std::string> skipped;        // "name: reason"

  std::size_t text_size() const {
    std::size_t size = 0;
    for (const auto& piece : pieces) size += piece.size();
    return size;
  }
  void append(NodeOutbounds&& part) {
    count += part.count;
    auto move_into = [](auto& to, auto& from) { std::move(from.begin(), from.end(), std::back_inserter(to)); };
    move_into(pieces, part.pieces);
    move_into(tags, part.tags);
    move_into(outbound_tags, part.outbound_tags);
    move_into(resolvers, part.resolvers);
    move_into(endpoints, part.endpoints);
    move_into(skipped, part.skipped);
  }
};

NodeOutbounds write_node_outbound_range(std::span<const ProxyNode> nodes, bool tls_fragment,
                                        const std::unordered_map<std::string_view, std::uint16_t>& sidecar_ports) {
  NodeOutbounds out;
  std::string& text = out.pieces.emplace_back();
  text.reserve(512 * nodes.size());
  auto emit = [&](Json&& o) {
    if (tls_fragment) mark_tls_fragment(o);
    if (const auto* tag = text_member(o, "tag")) out.outbound_tags.push_back(*tag);
    if (const auto* resolver = text_member(o, "domain_resolver")) out.resolvers.push_back(*resolver);
    // Never the first element: the main group leads the array.
    append_outbound_element(text, o, false);
    ++out.count;
  };
  for (const auto& node : nodes) {
    if (const auto it = sidecar_ports.find(node.id); it != sidecar_ports.end()) {
      out.tags.push_back(node_tag(node));
      emit(Json{{"type", "socks"}, {"tag", out.tags.back()}, {"server", "127.0.0.1"}, {"server_port", it->second}});
      continue;
    }
    auto mapped = singbox_outbound_for_node(node);
    if (!mapped) {
      out.skipped.push_back(node.name + ": " + mapped.error().message());
      continue;
    }
    out.tags.push_back(mapped->tag);
    for (auto& aux : mapped->auxiliary) emit(std::move(aux));
    if (node.protocol == Protocol::WireGuard)
      out.endpoints.push_back(std::move(mapped->main));
    else
      emit(std::move(mapped->main));
  }
  return out;
}

// Every node is mapped on its own, so a large store is cut into runs written
// side by side and joined in node order: the text is the same as one pass
// gives, in a fraction of the wait at start-up.
constexpr std::size_t k_nodes_per_run = 1024;
constexpr std::size_t k_most_runs = 4;

NodeOutbounds write_node_outbounds(std::span<const ProxyNode> nodes, bool tls_fragment,
                                   const std::unordered_map<std::string_view, std::uint16_t>& sidecar_ports) {
  const std::size_t runs = run_count(nodes.size(), k_nodes_per_run, k_most_runs);
  if (runs == 1) return write_node_outbound_range(nodes, tls_fragment, sidecar_ports);
  std::vector<NodeOutbounds> written(runs);
  for_each_run(nodes.size(), runs, [&](std::size_t run, std::size_t begin, std::size_t end) {
    written[run] = write_node_outbound_range(nodes.subspan(begin, end - begin), tls_fragment, sidecar_ports);
  });
  NodeOutbounds out = std::move(written[0]);
  for (std::size_t run = 1; run < runs; ++run) out.append(std::move(written[run]));
  return out;
}

}  // namespace

std::expected<SingboxBuildResult, AppError> build_singbox_config(const std::vector<ProxyNode>& input_nodes,
                                                                 const ConfigBuildInputs& in) {
  if (input_nodes.empty()) return std::unexpected(AppError::config("no nodes available; import a subscription first"));
  // The caller's list is never changed: ids are made unique in a copy, taken
  // only when two ids share the characters that make their tag.
  std::vector<ProxyNode> rewritten_nodes;
  const std::vector<ProxyNode>* node_list = &input_nodes;
  if (node_id_prefixes_repeat(input_nodes)) {
    rewritten_nodes = input_nodes;
    const auto rewritten = dedupe_node_ids(rewritten_nodes);
    append_app_log(LogLevel::Warn, k_singbox_log_target,
                   fmt::format("{} 个节点 id 重复，已在生成时改写 tag 以避免 sing-box 校验失败", rewritten));
    node_list = &rewritten_nodes;
  }
  const std::vector<ProxyNode>& nodes = *node_list;

  // Node outbounds, written out as each is made: their objects are most of
  // the document, and a tree of them all would be walked cold and freed in
  // one long sweep at the end. Their place in the outbounds array is after
  // the groups and chains; what later steps need of them is kept aside.
  std::unordered_map<std::string_view, std::uint16_t> sidecar_ports;
  if (in.sidecar_plan)
    for (const auto& entry : *in.sidecar_plan) sidecar_ports.emplace(entry.node_id, entry.port);
  NodeOutbounds written = write_node_outbounds(nodes, in.tls_fragment_singbox, sidecar_ports);
  std::vector<std::string>& tags = written.tags;
  const std::vector<std::string>& node_outbound_tags = written.outbound_tags;
  const std::vector<std::string>& node_resolvers = written.resolvers;
  std::vector<Json>& endpoints = written.endpoints;
  const std::vector<std::string>& skipped = written.skipped;
  const std::size_t node_outbound_count = written.count;
  if (node_outbound_count == 0 && endpoints.empty())
    return std::unexpected(AppError::config(fmt::format("failed to map any node to outbound: {}", fmt::join(skipped, "; "))));
  for (const auto& reason : skipped) append_app_log(LogLevel::Warn, k_singbox_log_target, "filtered node: " + reason);

  const NodeIndex index(nodes, tags);
  SingboxBuildResult result;
  result.selected_tag = resolve_node_outbound_tag(index, in.current_node_id);
  const auto rules = effective_rules(in.rule_sets, in.rules);

  // Groups and chains, the nodes (written above), then the two fixed outbounds.
  // A JSON array from the start: turning a vector of values into one copies
  // every value.
  Json outbounds = Json::array();
  outbounds.push_back(main_proxy_group(in.auto_select, in.probe_url, result.selected_tag, index));
  auto groups = build_groups(rules, in.rule_sets, in.pools, index);
  for (auto& o : groups.outbounds) outbounds.push_back(std::move(o));
  auto chains = build_chains(in.chains, in.pools, groups.non_empty_pool_ids, index);
  for (auto& o : chains.outbounds) outbounds.push_back(std::move(o));
  for (auto& o : chains.endpoints) endpoints.push_back(std::move(o));
  const std::size_t before_nodes = outbounds.size();
  outbounds.push_back(Json{{"tag", "direct"}, {"type", "direct"}});
  outbounds.push_back(Json{{"tag", "block"}, {"type", "block"}});
  if (in.tls_fragment_singbox)
    for (auto& o : outbounds) mark_tls_fragment(o);

  // Tags and resolver names in document order: the outbounds array, then the endpoints.
  OutboundNames names;
  names.tags.reserve(outbounds.size() + node_outbound_tags.size() + endpoints.size());
  for (std::size_t i = 0; i < before_nodes; ++i) names.note(outbounds[i], &names.tags);
  names.tags.insert(names.tags.end(), node_outbound_tags.begin(), node_outbound_tags.end());
  for (const auto& resolver : node_resolvers)
    if (names.seen_resolvers.insert(resolver).second) names.resolvers.push_back(resolver);
  for (std::size_t i = before_nodes; i < outbounds.size(); ++i) names.note(outbounds[i], &names.tags);
  for (const auto& e : endpoints) names.note(e, &names.tags);

  const std::string_view final_tag = final_outbound(in);
  const bool rule_mode = in.outbound_mode == OutboundMode::Rule;

  // DNS.
  const auto hosts_file = in.hosts_file.empty() ? system_hosts_path() : in.hosts_file;
  auto dns = build_singbox_dns(in.dns, in.tun_enabled, hosts_file);
  add_node_resolvers(dns.dns_section, dns.resolver_tag, names.resolvers, nodes);
  const RouteContext context{index, chains.chain_tags, groups.smart_rule_groups};
  auto parts = builtin_rule_set_entries(in.rule_sets, context);
  if (!parts.dns_rules.empty()) {
    Json merged = Json::array();
    for (auto& r : parts.dns_rules) merged.push_back(std::move(r));
    for (auto& r : dns.dns_section["rules"]) merged.push_back(std::move(r));
    dns.dns_section["rules"] = std::move(merged);
  }

  // Route rules, in the order the core evaluates them.
  Json route_rules = Json::array();
  route_rules.push_back(Json{{"action", "sniff"}});
  if (in.tun_enabled && in.sidecar_plan && !in.sidecar_plan->empty()) {
    std::vector<std::string> names;
    std::vector<std::string> cidrs;
    for (const auto& entry : *in.sidecar_plan) {
      for (auto name : core_process_names(entry.core))
        if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
      const ProxyNode* node = index.find(entry.node_id);
      if (!node) continue;
      std::string cidr;
      if (is_ipv4_literal(node->server)) cidr = node->server + "/32";
      else if (is_ipv6_literal(node->server)) cidr = node->server + "/128";
      if (!cidr.empty() && std::find(cidrs.begin(), cidrs.end(), cidr) == cidrs.end()) cidrs.push_back(cidr);
    }
    route_rules.push_back(Json{{"process_name", names}, {"action", "route"}, {"outbound", "direct"}});
    if (!cidrs.empty()) route_rules.push_back(Json{{"ip_cidr", cidrs}, {"action", "route"}, {"outbound", "direct"}});
  }
  if (chains.diag_created) route_rules.push_back(Json{{"inbound", Json::array({"diag-in"})}, {"outbound", "chain-diag"}});
  if (in.probe_inbound)
    for (const auto& tag : tags)
      route_rules.push_back(
          Json{{"inbound", Json::array({"probe-in"})}, {"auth_user", Json::array({tag})}, {"outbound", tag}});
  if (in.block_quic) route_rules.push_back(Json{{"protocol", "quic"}, {"action", "reject"}});
  if (dns.hijack_dns) route_rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
  if (const auto hosts = effective_hosts_config(in.dns, hosts_file); hosts.enabled)
    for (auto& [domain, addr] : build_hosts_predefined(hosts, hosts_file))
      route_rules.push_back(
          Json{{"domain", Json::array({domain})}, {"action", "route-options"}, {"override_address", addr}});
  if (rule_mode) {
    auto ruled = in.rule_sets.empty() ? single_rule_route_entries(rules, context) : std::move(parts.route_rules);
    for (auto& r : with_resolve_step(std::move(ruled), parts.address_sets)) route_rules.push_back(std::move(r));
    // After the user's rules and never the reason for a resolve: a private
    // address is met as given, or as a resolve for the user's address rules
    // found it.
    if (in.bypass_lan) {
      route_rules.push_back(Json{{"domain_suffix", Json::array({"local", "localhost"})},
                                 {"action", "route"},
                                 {"outbound", "direct"}});
      route_rules.push_back(Json{{"ip_is_private", true}, {"action", "route"}, {"outbound", "direct"}});
    }
  }

  Json document = Json::object();
  document["log"] = Json{{"level", in.log_level}, {"timestamp", true}};
  document["dns"] = std::move(dns.dns_section);
  document["inbounds"] = build_inbounds(in, tags, chains.diag_created);
  document["outbounds"] = std::move(outbounds);
  document["route"] = Json{{"auto_detect_interface", true},
                           {"default_domain_resolver", dns.resolver_tag},
                           {"final", final_tag},
                           {"find_process", in.find_process},
                           {"rule_set", std::move(parts.rule_set_entries)},
                           {"rules", std::move(route_rules)}};
  document["experimental"] = Json{{"cache_file", Json{{"enabled", true}, {"path", "cache.db"}, {"store_fakeip", true}}},
                                  {"clash_api", clash_api_section(in)}};
  if (!endpoints.empty()) {
    Json list = Json::array();
    for (auto& e : endpoints) list.push_back(std::move(e));
    document["endpoints"] = std::move(list);
  }
  log_duplicate_tags(names.tags);

  // Invalid UTF-8 from a hand-edited store becomes U+FFFD instead of failing.
  // The members but the outbounds are written first, small as they are, so
  // that the text is one allocation of its final size: growing a string of
  // megabytes copies it into memory that is new each time.
  const auto& members = document.get_ref<const Json::object_t&>();
  const auto& outbound_list = document.at("outbounds").get_ref<const Json::array_t&>();
  std::vector<std::string> member_texts;
  std::string outbound_tail;
  // '{' and "\n}", the node pieces, and below each member and its comma.
  std::size_t size = 3 + written.text_size();
  for (const auto& [key, member] : members) {
    std::string& text = member_texts.emplace_back();
    text += "\n  ";
    append_string(text, key);
    text += ": ";
    if (key == "outbounds") {
      text += '[';
      for (std::size_t i = 0; i < before_nodes; ++i) append_outbound_element(text, outbound_list[i], i == 0);
      for (std::size_t i = before_nodes; i < outbound_list.size(); ++i)
        append_outbound_element(outbound_tail, outbound_list[i], false);
      outbound_tail += "\n  ]";
      size += outbound_tail.size();
    } else {
      append_pretty(text, member, 1);
    }
    size += text.size() + 1;
  }
  std::string& out = result.document;
  out.reserve(size);
  out += '{';
  std::size_t at = 0;
  for (const auto& [key, member] : members) {
    if (at != 0) out += ',';
    out += member_texts[at++];
    if (key != "outbounds") continue;
    // The node outbounds go after the groups and chains.
    for (const auto& piece : written.pieces) out += piece;
    out += outbound_tail;
  }
  out += "\n}";
  result.tags = std::move(tags);
  return result;
}

std::vector<ProxyNode> config_build_nodes(const StoreData& store) { return storage::enabled_subscription_nodes(store); }

ConfigBuildInputs config_build_inputs(const StoreData& store, const BuildOptions& options) {
  const auto& s = store.settings;
  ConfigBuildInputs in;
  in.extra_inbounds = s.extra_inbounds;
  in.controller_secret = options.controller_secret;
  in.log_level = "info";
  in.rules = storage::enabled_rules_in_order(store);
  in.rule_sets = storage::collect_enabled_rule_sets(store);
  in.pools = store.pools;
  in.chains = store.chains;
  in.tun_stack = s.tun_stack;
  in.dns = store.dns;
  in.route_final = s.route_final;
  in.probe_url = s.probe_url;
  in.current_node_id = s.current_node_id;
  in.sidecar_plan = options.sidecar_plan;
  in.probe_inbound = options.probe_inbound;
  in.diag_port = options.diag_port;
  in.mixed_port = s.mixed_port;
  in.api_port = s.api_port;
  in.allow_lan = s.allow_lan;
  in.tun_enabled = s.tun_enabled;
  in.tun_ipv6_enabled = s.tun_ipv6_enabled;
  in.block_quic = s.block_quic;
  in.bypass_lan = s.bypass_lan;
  in.find_process = s.find_process;
  in.tls_fragment_singbox = s.tls_fragment_singbox;
  in.tls_fragment_xray = s.tls_fragment_xray;
  in.outbound_mode = s.outbound_mode;
  in.auto_select = s.auto_select;
  in.hosts_file = options.hosts_file;
  return in;
}

std::expected<SingboxBuildResult, AppError> build_singbox_config(const StoreData& store, const BuildOptions& options) {
  return build_singbox_config(config_build_nodes(store), config_build_inputs(store, options));
}

}  // namespace brevanto::config
