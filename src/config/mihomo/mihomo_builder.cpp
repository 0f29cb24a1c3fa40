// The mihomo documents: as main core (proxies, groups, rule lines, DNS, TUN,
// controller) and as sidecar (one loopback listener per node sing-box hands
// over).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "config/mihomo/mihomo_parts.hpp"
#include "domain/node_id.hpp"
#include "domain/settings.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

constexpr std::string_view k_sidecar_log_target = "mihomo_sidecar";

constexpr std::array<std::string_view, 9> k_lan_ipv4{"0.0.0.0/8",      "10.0.0.0/8",     "100.64.0.0/10",
                                                     "127.0.0.0/8",    "169.254.0.0/16", "172.16.0.0/12",
                                                     "192.168.0.0/16", "224.0.0.0/4",    "255.255.255.255/32"};
constexpr std::array<std::string_view, 4> k_lan_ipv6{"::1/128", "fc00::/7", "fe80::/10", "ff00::/8"};

// mihomo allows every origin and private-network requests unless told
// otherwise; as for sing-box, the one origin allowed is one no page has.
YamlValue controller_cors() {
  constexpr std::array<std::string_view, 1> origins{k_controller_allowed_origin};
  YamlMapping cors;
  yaml_set(cors, "allow-origins", strings_to_yaml_values(std::span(origins)));
  yaml_set(cors, "allow-private-network", yaml_bool(false));
  return YamlValue{std::move(cors)};
}

// Why mihomo cannot carry the node, or nothing: the one support check every
// builder, the sidecar plan and the node list ask.
std::optional<std::string> capability_refusal(const ProxyNode& node) {
  if (const auto reason = unsupported_reason(CoreKind::Mihomo, node)) return std::string(*reason);
  return std::nullopt;
}

std::string skip_reason(const ProxyNode& node, const AppError& error) {
  return fmt::format("{}: {}", node.name, format_app_error(error));
}

// The last rule line, which catches whatever no earlier line matched. Global and Direct ignore the
// route-final setting; in Rule mode "block" gives MATCH,REJECT, "direct" gives MATCH,DIRECT, and
// any other target goes to the "proxy" group.
std::string final_line(const ConfigBuildInputs& in) {
  switch (in.outbound_mode) {
    case OutboundMode::Global: return "MATCH,proxy";
    case OutboundMode::Direct: return "MATCH,DIRECT";
    case OutboundMode::Rule: break;
  }
  const auto target = route_final_target(in.route_final);
  if (target == "block") return "MATCH,REJECT";
  if (target == "direct") return "MATCH,DIRECT";
  return "MATCH,proxy";
}

// These listeners name no proxy, unlike the sidecar's, so their traffic goes through the rule
// lines like that of the main port. Names come from the port and are distinct only as long as the
// ports are.
YamlValue extra_inbound_listeners(std::span<const ExtraInbound> inbounds) {
  YamlSequence out;
  for (const auto& inbound : inbounds) {
    YamlMapping listener;
    yaml_set(listener, "name", yaml_text(fmt::format("in-mixed-{}", inbound.port)));
    yaml_set(listener, "type", yaml_text("mixed"));
    yaml_set(listener, "listen", yaml_text(inbound.allow_lan ? "0.0.0.0" : "127.0.0.1"));
    yaml_set(listener, "port", yaml_uint(inbound.port));
    out.push_back(YamlValue{std::move(listener)});
  }
  return YamlValue{std::move(out)};
}

// A node that passed the support check, together with the proxy entry made from it, so that
// dropping or reordering keeps the two in step. The main document leaves the port at 0.
struct Accepted {
  ProxyNode node;
  YamlMapping entry;
  std::uint16_t port = 0;  // the sidecar's listener
};

// Node name -> tag of every accepted node held as raw text; a later node of
// the same name wins.
std::unordered_map<std::string, std::string> map_node_tags(std::span<const Accepted> accepted) {
  // Raw entries refer to each other by node name, while the document names proxies by tag; this
  // map translates between the two.
  std::unordered_map<std::string, std::string> out;
  for (const auto& a : accepted)
    if (a.node.raw) out.insert_or_assign(a.node.name, node_tag(a.node));
  return out;
}

// Points "dialer-proxy" of raw entries at the tag of the node it names; a
// reference to no other raw node of this build drops the entry, and so does
// one to an entry dropped that way, so that no entry names a missing proxy.
std::vector<Accepted> resolve_upstreams(std::vector<Accepted> candidates, std::vector<std::string>& skipped) {
  const auto names = map_node_tags(candidates);
  // Stays unset for an entry without a textual "dialer-proxy", which the cascade below then leaves
  // alone.
  std::vector<std::optional<std::string>> upstream(candidates.size());  // the name referred to
  std::vector<bool> dropped(candidates.size(), false);
  std::unordered_map<std::string, std::size_t> position;
  // Finds a candidate from its tag. Both callers run dedupe_node_ids first, so that one tag does
  // not stand for two candidates.
  for (std::size_t i = 0; i < candidates.size(); ++i) position.emplace(node_tag(candidates[i].node), i);
  const auto drop = [&](std::size_t i) {
    skipped.push_back(fmt::format("{}: dialer-proxy 引用「{}」不在本次生成中，已跳过该节点", candidates[i].node.name,
                                  *upstream[i]));
    dropped[i] = true;
  };
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    auto& a = candidates[i];
    for (auto& entry : a.entry) {
      const auto* key = entry.key.as_string();
      if (key == nullptr || *key != "dialer-proxy") continue;
      const auto* target = entry.value.untagged().as_string();
      // A reference that is not text names no node, so it stays as it is and the entry is kept.
      if (target == nullptr) break;
      upstream[i] = *target;
      const auto found = names.find(*target);
      // A name that leads back to the entry's own tag counts as unresolved too, since a proxy
      // cannot dial through itself.
      if (found == names.end() || found->second == node_tag(a.node))
        drop(i);
      else
        entry.value = yaml_text(found->second);
      break;
    }
  }
  // An entry whose upstream was dropped goes too, until nothing changes.
  for (bool changed = true; changed;) {
    // With A dialing through B, B through C, and C through a missing name, the loop above drops C.
    // The first pass then drops B, the second drops A, and the third finds nothing to change. Each
    // repeat needs a new drop, so the loop ends.
    changed = false;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (dropped[i] || !upstream[i]) continue;
      // The lookup by name cannot fail here: an entry whose name was not in the map has been
      // dropped and is passed over above.
      const auto it = position.find(names.at(*upstream[i]));
      if (it != position.end() && dropped[it->second]) {
        drop(i);
        changed = true;
      }
    }
  }
  // The survivors keep their order, which the node tags of both documents follow.
  std::vector<Accepted> out;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!dropped[i]) out.push_back(std::move(candidates[i]));
  return out;
}

}  // namespace

std::vector<YamlValue> mihomo_chain_proxies(const HopChains& chains) {
  std::vector<YamlValue> out;
  for (const auto& copy : chains.copies) {
    // The node's own entry was made, so its copy is too.
    auto entry = mihomo_proxy_entry(*copy.node);
    if (!entry) continue;
    yaml_set(*entry, "name", yaml_text(copy.tag));
    yaml_set(*entry, "dialer-proxy", yaml_text(copy.via));
    out.push_back(YamlValue{std::move(*entry)});
  }
  return out;
}

// Builds in stages, each on what the last one left: support check, unique ids, proxy entries,
// upstream references, then groups, chains and rules over the surviving nodes, and the document at
// the end. A node that fails a stage is skipped with a logged reason; the build as a whole fails
// only when no node is left.
std::expected<BuiltMihomoConfig, AppError> build_mihomo_config(const std::vector<ProxyNode>& nodes,
                                                               const ConfigBuildInputs& in) {
  std::vector<std::string> skipped;
  std::vector<ProxyNode> copies;
  for (const auto& node : nodes) {
    if (auto refusal = capability_refusal(node))
      skipped.push_back(fmt::format("{}: {}", node.name, *refusal));
    else
      copies.push_back(node);
  }
  if (copies.empty())
    return std::unexpected(AppError::config("no mihomo-compatible nodes (supports "
                                            "ss/vmess/vless(non-reality)/trojan/hysteria2/anytls/snell/masque/socks5/http)"));
  // Runs before entries and tags are made, so that both come from the rewritten ids.
  if (const auto rewritten = dedupe_node_ids(copies); rewritten > 0)
    append_app_log(LogLevel::Warn, k_mihomo_log_target,
                   fmt::format("{} 个节点 id 重复，已在生成时改写名称以避免校验失败", rewritten));

  std::vector<Accepted> candidates;
  for (auto& node : copies) {
    auto entry = mihomo_proxy_entry(node);
    if (!entry) {
      skipped.push_back(skip_reason(node, entry.error()));
      continue;
    }
    // The entry had to be made first, as the node is moved away here.
    candidates.push_back(Accepted{std::move(node), std::move(*entry)});
  }
  auto accepted = resolve_upstreams(std::move(candidates), skipped);
  for (const auto& reason : skipped) append_app_log(LogLevel::Warn, k_mihomo_log_target, "跳过节点 — " + reason);
  if (accepted.empty())
    return std::unexpected(
        AppError::config(fmt::format("no mihomo-compatible nodes: {}", fmt::join(skipped, "; "))));

  BuiltMihomoConfig built;
  std::vector<ProxyNode> accepted_nodes;
  YamlSequence proxies;
  for (auto& a : accepted) {
    // The tag is read before the node is moved out. Tags and accepted nodes grow side by side, so
    // position i means the same node in both when the index is built.
    built.node_tags.push_back(node_tag(a.node));
    accepted_nodes.push_back(std::move(a.node));
    proxies.push_back(YamlValue{std::move(a.entry)});
  }
  // From here on accepted_nodes must not change: the planned chain copies point at the index's
  // nodes, and the DNS section reads the nodes again.
  const NodeIndex index(accepted_nodes, built.node_tags);
  built.selected_tag = resolve_node_outbound_tag(index, in.current_node_id);

  const auto effective = effective_rules(in.rule_sets, in.rules);
  auto groups = collect_mihomo_groups(in, index, built.selected_tag, effective);
  auto chains = plan_hop_chains(in.chains, index, "mihomo");
  // Chain copies join only the proxy list. They are missing from node_tags and from the index, so
  // they do not count as nodes of the build.
  for (auto& copy : mihomo_chain_proxies(chains)) proxies.push_back(std::move(copy));
  const bool rule_mode = in.outbound_mode == OutboundMode::Rule;
  std::vector<std::string> rules;
  if (rule_mode) {
    // mihomo takes the first line that matches, so the order of appending is the priority: user
    // rules, LAN bypass, QUIC block, final line. A user rule for a private address therefore beats
    // the bypass.
    rules = collect_mihomo_user_rules(in, index, effective, groups, chains);
    if (in.bypass_lan) {
      rules.emplace_back("DOMAIN,localhost,DIRECT");
      rules.emplace_back("DOMAIN-SUFFIX,local,DIRECT");
      // With no-resolve a connection known only by its domain is not looked up just to test it
      // against these ranges.
      for (const auto cidr : k_lan_ipv4) rules.push_back(fmt::format("IP-CIDR,{},DIRECT,no-resolve", cidr));
      for (const auto cidr : k_lan_ipv6) rules.push_back(fmt::format("IP-CIDR6,{},DIRECT,no-resolve", cidr));
    }
  }
  // Stands outside the rule-mode branch, so it holds in Global and Direct as well. Global with
  // this setting gives two lines: this one, then MATCH,proxy.
  if (in.block_quic) rules.emplace_back("AND,((NETWORK,udp),(DST-PORT,443)),REJECT");
  rules.push_back(final_line(in));

  YamlMapping doc;
  yaml_set(doc, "mixed-port", yaml_uint(in.mixed_port));
  yaml_set(doc, "allow-lan", yaml_bool(in.allow_lan));
  if (in.allow_lan) yaml_set(doc, "bind-address", yaml_text("*"));
  // Stays "rule" whatever the outbound mode; Global and Direct are expressed by leaving out the
  // user rules and by the final line.
  yaml_set(doc, "mode", yaml_text("rule"));
  yaml_set(doc, "log-level", yaml_text("info"));
  yaml_set(doc, "unified-delay", yaml_bool(true));
  yaml_set(doc, "find-process-mode", yaml_text(in.find_process ? "strict" : "off"));
  // The controller listens on loopback even when the proxy port is opened to the LAN.
  yaml_set(doc, "external-controller", yaml_text(fmt::format("127.0.0.1:{}", in.api_port)));
  yaml_set(doc, "secret", yaml_text(in.controller_secret));
  yaml_set(doc, "external-controller-cors", controller_cors());
  if (in.tun_enabled) yaml_set(doc, "tun", mihomo_tun_section());
  auto dns = mihomo_dns_section(in, effective, accepted_nodes);
  // The DNS step produces the static hosts, but mihomo reads them from the root of the document,
  // not from its "dns" section.
  if (dns.hosts) yaml_set(doc, "hosts", std::move(*dns.hosts));
  yaml_set(doc, "dns", std::move(dns.dns));
  if (!in.extra_inbounds.empty()) yaml_set(doc, "listeners", extra_inbound_listeners(in.extra_inbounds));
  yaml_set(doc, "proxies", YamlValue{std::move(proxies)});
  yaml_set(doc, "proxy-groups", YamlValue{std::move(groups.groups)});
  yaml_set(doc, "rules", strings_to_yaml_values(rules));
  built.config = write_yaml(YamlValue{std::move(doc)});
  // Taken only now because rules whose chain was refused are added while the user rules are
  // collected, after the plan was made.
  built.skipped_rules = std::move(chains.skipped);
  return built;
}

// Each surviving node gets a proxy and a listener bound to it, so the port alone selects the node.
// Unsupported, unmappable or unresolved nodes are skipped with a warning, and their ports get no
// listener.
std::expected<BuiltMihomoConfig, AppError> build_mihomo_sidecar_config(std::span<const SidecarNode> delegated) {
  if (delegated.empty()) return std::unexpected(AppError::config("mihomo sidecar plan is empty; nothing to delegate"));
  BuiltMihomoConfig built;
  YamlSequence proxies, listeners;
  std::vector<std::string> skipped;
  std::vector<Accepted> candidates;
  // Proxy names must be unique for mihomo to load the document; sing-box
  // reaches each node by its port, so rewritten ids change nothing there.
  std::vector<ProxyNode> copies;
  copies.reserve(delegated.size());
  for (const auto& d : delegated) copies.push_back(d.node);
  dedupe_node_ids(copies);
  // Index i pairs a copy with its delegated port, which holds because the copies were made in the
  // same order and none is removed before this loop.
  for (std::size_t i = 0; i < copies.size(); ++i) {
    const auto& node = copies[i];
    const auto port = delegated[i].port;
    if (auto refusal = capability_refusal(node)) {
      skipped.push_back(fmt::format("{}: {}", node.name, *refusal));
      continue;
    }
    auto entry = mihomo_proxy_entry(node);
    if (!entry) {
      skipped.push_back(skip_reason(node, entry.error()));
      continue;
    }
    // The port travels with the node from here on, since resolve_upstreams may drop entries and
    // shift the positions.
    candidates.push_back(Accepted{node, std::move(*entry), port});
  }
  // Upstreams resolve among the delegated nodes as in the main document: an
  // entry naming a proxy the sidecar lacks would stop mihomo loading it.
  for (auto& a : resolve_upstreams(std::move(candidates), skipped)) {
    auto tag = node_tag(a.node);
    YamlMapping listener;
    yaml_set(listener, "name", yaml_text(fmt::format("in-sc-{}", a.port)));
    yaml_set(listener, "type", yaml_text("mixed"));
    yaml_set(listener, "listen", yaml_text("127.0.0.1"));
    yaml_set(listener, "port", yaml_uint(a.port));
    yaml_set(listener, "udp", yaml_bool(true));
    // A listener with a proxy of its own hands its traffic straight to it and skips the rules, so
    // the MATCH,DIRECT line below does not decide for delegated nodes.
    yaml_set(listener, "proxy", yaml_text(tag));
    proxies.push_back(YamlValue{std::move(a.entry)});
    listeners.push_back(YamlValue{std::move(listener)});
    built.node_tags.push_back(std::move(tag));
  }
  for (const auto& reason : skipped) append_app_log(LogLevel::Warn, k_sidecar_log_target, "skipped node: " + reason);
  if (built.node_tags.empty())
    return std::unexpected(AppError::config(
        fmt::format("failed to map any delegated node to a mihomo proxy: {}", fmt::join(skipped, "; "))));
  // The sidecar has no current node to look up, so the first served one fills the field.
  built.selected_tag = built.node_tags.front();

  auto node_dns = collect_node_server_dns(copies);

  YamlMapping doc;
  yaml_set(doc, "mode", yaml_text("rule"));
  yaml_set(doc, "log-level", yaml_text("warning"));
  yaml_set(doc, "proxies", YamlValue{std::move(proxies)});
  yaml_set(doc, "listeners", YamlValue{std::move(listeners)});
  if (!node_dns.hosts.empty()) yaml_set(doc, "hosts", YamlValue{std::move(node_dns.hosts)});
  // Without a resolver policy from the nodes the sidecar document gets no "dns" section at all.
  if (!node_dns.policy.empty()) {
    const auto domestic = strings_to_yaml_values(std::span(k_domestic_dns_servers));
    YamlMapping dns;
    yaml_set(dns, "enable", yaml_bool(true));
    yaml_set(dns, "default-nameserver", domestic);
    // mihomo applies the policy below only when this list is set, and servers the policy does not
    // name are resolved through it.
    yaml_set(dns, "proxy-server-nameserver", domestic);
    yaml_set(dns, "proxy-server-nameserver-policy", YamlValue{std::move(node_dns.policy)});
    yaml_set(doc, "dns", YamlValue{std::move(dns)});
  }
  constexpr std::array<std::string_view, 1> final_rule{"MATCH,DIRECT"};
  yaml_set(doc, "rules", strings_to_yaml_values(std::span(final_rule)));
  built.config = write_yaml(YamlValue{std::move(doc)});
  return built;
}

}  // namespace brevanto::config
