// The Xray documents: as main core (inbounds, node outbounds, balancers over
// measured delay, routing, DNS, traffic counters) and as sidecar (one local
// listener per node sing-box hands over).
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "config/xray/xray_parts.hpp"
#include "domain/node_id.hpp"
#include "domain/rule_effect.hpp"
#include "domain/settings.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

constexpr std::string_view k_proxy_balancer = "proxy-balancer";
constexpr std::string_view k_sidecar_log_target = "xray_sidecar";

// Xray reads the selector entries as tag prefixes, not as exact tags. leastPing chooses by the
// delays the observatory measures, so a document with such a balancer needs an observatory that
// covers the same tags.
Json leastping_balancer(std::string_view tag, Json selector) {
  return Json{{"tag", tag}, {"selector", std::move(selector)}, {"strategy", Json{{"type", "leastPing"}}}};
}

// The elements of an initializer list are const, so the values are copied into the rule. "type" is
// set first, and a key of that name in `keys` would replace it.
Json field_rule(std::initializer_list<std::pair<const std::string, Json>> keys) {
  Json rule{{"type", "field"}};
  for (const auto& [key, value] : keys) rule[key] = value;
  return rule;
}

// Maps onto the levels Xray knows. Text that is not recognised, "warn" included, ends as
// "warning", while an empty level means "info".
std::string_view xray_log_level(std::string_view level) {
  const auto lowered = ascii_lower(level);
  if (lowered.empty() || lowered == "info") return "info";
  if (lowered == "trace" || lowered == "debug") return "debug";
  if (lowered == "error" || lowered == "fatal" || lowered == "panic") return "error";
  return "warning";
}

std::string probe_address(std::string_view probe_url) {
  const auto trimmed = trim_unicode_space(probe_url);
  return trimmed.empty() ? default_probe_url() : std::string(trimmed);
}

// Global and Direct modes ignore route_final. The result may be a view of `proxy_tag`, so it must
// not outlive that string; the caller copies it at once.
std::string_view final_target(const ConfigBuildInputs& in, std::string_view proxy_tag) {
  switch (in.outbound_mode) {
    case OutboundMode::Global: return proxy_tag;
    case OutboundMode::Direct: return "direct";
    case OutboundMode::Rule: break;
  }
  const auto target = route_final_target(in.route_final);
  return target == "proxy" ? proxy_tag : target;
}

Json mixed_inbound(std::string tag, bool allow_lan, std::uint16_t port, bool fake_dns) {
  return Json{{"tag", std::move(tag)},
              {"listen", allow_lan ? "0.0.0.0" : "127.0.0.1"},
              {"port", port},
              {"protocol", "mixed"},
              {"settings", Json{{"auth", "noauth"}, {"udp", true}}},
              {"sniffing", xray_inbound_sniffing(fake_dns)}};
}

// Moves the outbound tagged `tag` to the front, the others keeping their order.
void put_first(std::vector<Json>& outbounds, std::string_view tag) {
  // Rotating just the range up to the match keeps the rest in order: A, B, C with C wanted becomes
  // C, A, B. An outbound without a tag compares as empty, and an unknown tag leaves the list as it
  // was.
  const auto it = std::find_if(outbounds.begin(), outbounds.end(), [&](const Json& o) { return o.value("tag", "") == tag; });
  if (it != outbounds.end()) std::rotate(outbounds.begin(), it, it + 1);
}

std::string skip_reason(const ProxyNode& node, const AppError& error) {
  return fmt::format("{}: {}", node.name, format_app_error(error));
}

}  // namespace

// Returns copies, because the caller rewrites duplicate ids in them and must leave the input nodes
// alone. Reasons are appended to `skipped`, which is not cleared first.
std::vector<ProxyNode> collect_xray_nodes(std::span<const ProxyNode> nodes, std::vector<std::string>& skipped) {
  std::vector<ProxyNode> out;
  for (const auto& node : nodes) {
    if (const auto reason = unsupported_reason(CoreKind::Xray, node))
      skipped.push_back(fmt::format("{}: {}", node.name, *reason));
    else
      out.push_back(node);
  }
  return out;
}

// Sniffing lets domain rules match a connection that was made by address: the name comes from the
// HTTP host or the TLS server name. "fakedns" also turns an address handed out by the fake DNS
// back into its name.
Json xray_inbound_sniffing(bool fake_dns) {
  Json overrides = Json::array({"http", "tls"});
  if (fake_dns) overrides.push_back("fakedns");
  return Json{{"enabled", true}, {"destOverride", std::move(overrides)}};
}

std::vector<Json> xray_inbounds(const ConfigBuildInputs& in) {
  const bool fake_dns = xray_uses_fake_dns(in);
  std::vector<Json> out;
  out.push_back(mixed_inbound("mixed-in", in.allow_lan, in.mixed_port, fake_dns));
  // The port is the only thing that tells these tags apart, so the extra inbounds need distinct
  // ports.
  for (const auto& extra : in.extra_inbounds)
    out.push_back(mixed_inbound(fmt::format("in-mixed-{}", extra.port), extra.allow_lan, extra.port, fake_dns));
  // tun_ipv6_enabled decides only whether the interface gets an IPv6 address; both default routes
  // are listed either way. The TUN inbound also sniffs with "fakedns" on, whatever the other
  // inbounds do.
  if (in.tun_enabled) {
    Json gateway = Json::array({"172.18.0.1/30"});
    if (in.tun_ipv6_enabled) gateway.push_back("fdfe:dcba:9876::1/126");
    out.push_back(Json{{"tag", "tun-in"},
                       {"protocol", "tun"},
                       {"settings", Json{{"name", "brevanto_tun"},
                                         {"MTU", 9000},
                                         {"gateway", std::move(gateway)},
                                         {"autoSystemRoutingTable", Json::array({"0.0.0.0/0", "::/0"})},
                                         {"autoOutboundsInterface", "auto"}}},
                       {"sniffing", xray_inbound_sniffing(true)}});
  }
  return out;
}

// Each copy starts as the node's complete outbound and then takes its own tag and its way out, so
// the outbound under the node's own tag stays usable without the chain.
std::vector<Json> xray_chain_outbounds(const HopChains& chains) {
  std::vector<Json> out;
  for (const auto& copy : chains.copies) {
    // The node's own outbound was built, so its copy is too.
    auto outbound = xray_outbound_with_transport(*copy.node);
    if (!outbound) continue;
    (*outbound)["tag"] = copy.tag;
    // Xray and v2ray 4.x both read proxySettings. Xray takes transportLayer
    // as sockopt.dialerProxy: the copy dials its own transport through the
    // hop before. v2ray 4.x, which has no such field, sends the copy's
    // stream through that hop keeping only its TLS.
    (*outbound)["proxySettings"] = Json{{"tag", copy.via}, {"transportLayer", true}};
    out.push_back(std::move(*outbound));
  }
  return out;
}

// Maps the nodes first, since balancers, chains, routing and the selected tag may refer only to
// outbounds that exist. It fails only when no node is left; a single node that cannot be used is
// skipped with a warning in the log.
std::expected<XrayDocument, AppError> build_xray_document(const std::vector<ProxyNode>& nodes,
                                                          const ConfigBuildInputs& in) {
  std::vector<std::string> skipped;
  auto copies = collect_xray_nodes(nodes, skipped);
  if (copies.empty())
    return std::unexpected(AppError::config(fmt::format(
        "no Xray-compatible nodes (supports vmess/vless/shadowsocks/trojan/hysteria2(no obfs)/socks5/http/wireguard): {}",
        fmt::join(skipped, "; "))));
  // Has to come before node_tag is called below: two outbounds with the same tag make Xray refuse
  // the whole document.
  if (const auto rewritten = dedupe_node_ids(copies); rewritten > 0)
    append_app_log(LogLevel::Warn, k_xray_log_target,
                   fmt::format("{} 个节点 id 重复，已在生成时改写 tag 以避免校验失败", rewritten));

  XrayDocument doc;
  std::vector<Json> outbounds;
  for (const auto& node : copies) {
    auto outbound = xray_outbound_with_transport(node);
    if (!outbound) {
      skipped.push_back(skip_reason(node, outbound.error()));
      continue;
    }
    outbounds.push_back(std::move(*outbound));
    // Added only once the outbound was built, so the index below counts a node as emitted exactly
    // when the document holds it.
    doc.tags.push_back(node_tag(node));
  }
  if (doc.tags.empty())
    return std::unexpected(
        AppError::config(fmt::format("failed to map any node to an Xray outbound: {}", fmt::join(skipped, "; "))));
  for (const auto& reason : skipped) append_app_log(LogLevel::Warn, k_xray_log_target, "skipped node: " + reason);

  // The index keeps views into `copies` and doc.tags, and the planned chains hold pointers to
  // nodes. Neither vector may be changed or moved while these are in use.
  const NodeIndex index(copies, doc.tags);
  doc.selected_tag = resolve_node_outbound_tag(index, in.current_node_id);
  const bool kernel = in.auto_select == AutoSelectMode::Kernel;
  // In kernel mode this is the name of a balancer, not of an outbound. Rules still carry it as
  // outboundTag at first; the pass over all rules further down turns it into balancerTag.
  const std::string proxy_tag = kernel ? std::string(k_proxy_balancer) : doc.selected_tag;

  std::vector<Json> filter_balancers;
  BalancerTags filter_tags;
  for (const auto& set : in.rule_sets) {
    // A Node set with a single id can point straight at that node's outbound, so only two or more
    // ids call for a balancer.
    const bool pooled =
        set.strategy == RuleSetStrategy::Filter || (set.strategy == RuleSetStrategy::Node && set.node_ids.size() > 1);
    if (!set.enabled || set.remote || !pooled || rule_set_is_empty(set)) continue;
    const auto tags = set.strategy == RuleSetStrategy::Node
                          ? listed_node_tags(set.node_ids, index)
                          : keyword_pool_node_tags(set.smart_include, set.smart_exclude, index);
    if (tags.empty()) continue;
    // Xray limits neither ids nor tags here; the cut to 12 characters is ours. The map from set id
    // to tag is what routing gets, so the format is written in this one place.
    auto tag = fmt::format("filter-{}", std::string_view(set.id).substr(0, 12));
    filter_balancers.push_back(leastping_balancer(tag, tags));
    filter_tags.emplace(set.id, std::move(tag));
  }

  const auto effective = effective_rules(in.rule_sets, in.rules);
  std::vector<Json> smart_balancers;
  BalancerTags smart_tags;
  // Runs over the flattened list, so a smart rule inside a rule set gets its balancer too. A rule
  // without matching nodes gets no entry in smart_tags.
  for (const auto& rule : effective) {
    if (!rule.enabled || rule.target != RuleTarget::Smart || trim_unicode_space(rule.payload).empty()) continue;
    const auto tags = keyword_pool_node_tags(rule.smart_include, rule.smart_exclude, index);
    if (tags.empty()) continue;
    auto tag = fmt::format("smart-{}", std::string_view(rule.id).substr(0, 16));
    smart_balancers.push_back(leastping_balancer(tag, tags));
    smart_tags.emplace(rule.id, std::move(tag));
  }

  auto chains = plan_hop_chains(in.chains, index, "Xray");
  auto routing = xray_routing_rules(in, index, effective, proxy_tag, filter_tags, smart_tags, chains);
  auto dns = xray_dns_section(in, effective, copies);
  auto inbounds = xray_inbounds(in);
  // Runs while `outbounds` holds only the nodes' own outbounds; "direct", "block" and "dns-out"
  // are appended later and stay untouched.
  if (in.tls_fragment_xray) apply_xray_tls_fragment(outbounds);
  // After the fragment pass: a later hop reaches its server inside the hop
  // before, not over the network.
  for (auto& o : xray_chain_outbounds(chains)) outbounds.push_back(std::move(o));
  outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});
  outbounds.push_back(Json{{"tag", "block"}, {"protocol", "blackhole"}});
  // The port 53 rule below names this outbound and is written under the same condition, so the two
  // must change together.
  if (in.tun_enabled) outbounds.push_back(Json{{"tag", "dns-out"}, {"protocol", "dns"}});

  // The user's order decides. With an address rule among theirs, Xray
  // resolves a name when the matching reaches the first rule that needs its
  // address, so a domain rule above every address rule meets the name alone;
  // without one nothing is resolved for routing, and the LAN rules below meet
  // only connections made by address.
  const bool address_rules =
      std::any_of(routing.user.begin(), routing.user.end(), [](const Json& r) { return r.contains("ip"); });
  // Xray takes the first rule that matches, so the order of the pushes below is the behaviour: TUN
  // blocks and DNS capture, the DNS rules, the QUIC block, the user's rules, the LAN bypass, then
  // the catch-all.
  Json rules = Json::array();
  const Json multicast = field_rule({{"ip", Json::array({"224.0.0.0/3", "ff00::/8"})}, {"outboundTag", "block"}});
  if (in.tun_enabled) {
    rules.push_back(field_rule({{"network", "udp"}, {"port", "135,137-139,5353"}, {"outboundTag", "block"}}));
    if (!address_rules) rules.push_back(multicast);
    // Stands ahead of the user's rules, so none of them can send a DNS query from the TUN
    // elsewhere before the DNS outbound gets it.
    rules.push_back(field_rule(
        {{"inboundTag", Json::array({"tun-in"})}, {"network", "udp"}, {"port", "53"}, {"outboundTag", "dns-out"}}));
  }
  for (auto& r : routing.dns) rules.push_back(std::move(r));
  // Blocking UDP 443 makes browsers fall back to TCP. As it precedes the user's rules, it also
  // hits traffic that they would send direct.
  if (in.block_quic) rules.push_back(field_rule({{"network", "udp"}, {"port", "443"}, {"outboundTag", "block"}}));
  // The exchange runs only when the tests before it hold, so it fires at the first address rule
  // alone. User rules domain A, address B, address C become A, multicast, B, C.
  bool multicast_placed = false;
  for (auto& r : routing.user) {
    // Multicast is met by address only: placed where the first address rule
    // stands, it is no reason to resolve a name that a domain rule meets.
    if (in.tun_enabled && address_rules && r.contains("ip") && !std::exchange(multicast_placed, true))
      rules.push_back(multicast);
    rules.push_back(std::move(r));
  }
  // Comes after the user's rules, so a rule of theirs for a private address wins over the bypass.
  // The name rule precedes the address rule, so a local name matches without being resolved.
  if (in.bypass_lan && in.outbound_mode == OutboundMode::Rule) {
    rules.push_back(field_rule({{"domain", Json::array({"domain:local", "domain:localhost"})}, {"outboundTag", "direct"}}));
    rules.push_back(field_rule({{"ip", Json::array({"geoip:private"})}, {"outboundTag", "direct"}}));
  }
  // What nothing matches goes to the first outbound, so the final target
  // stands there; a balancer cannot, and gets a catch-all after every rule.
  const std::string final_tag(final_target(in, proxy_tag));
  // Kernel mode alone is not enough: when the final target is "direct" or "block", that outbound
  // goes to the front and no catch-all is written.
  const bool final_is_balancer = kernel && final_tag == k_proxy_balancer;
  if (final_is_balancer) rules.push_back(field_rule({{"network", "tcp,udp"}, {"outboundTag", final_tag}}));
  put_first(outbounds, final_is_balancer ? doc.selected_tag : final_tag);
  // Xray looks up outboundTag among the outbounds, where the balancer's name does not exist. This
  // must follow the last push into `rules`, because a rule added later would keep the wrong key.
  // In the other mode proxy_tag is a real outbound and nothing needs changing.
  if (kernel) {
    for (auto& rule : rules) {
      const auto it = rule.find("outboundTag");
      if (it == rule.end() || *it != k_proxy_balancer) continue;
      rule.erase(it);
      rule["balancerTag"] = k_proxy_balancer;
    }
  }

  Json balancers = Json::array();
  // Being a prefix, "node-" takes in each outbound whose tag begins that way, so this balancer
  // needs no list of tags.
  if (kernel) balancers.push_back(leastping_balancer(k_proxy_balancer, Json::array({"node-"})));
  for (auto& b : filter_balancers) balancers.push_back(std::move(b));
  for (auto& b : smart_balancers) balancers.push_back(std::move(b));

  Json document{{"log", Json{{"loglevel", xray_log_level(in.log_level)}}},
                {"dns", std::move(dns)},
                {"inbounds", std::move(inbounds)},
                {"outbounds", std::move(outbounds)}};
  // Uses the same test as xray_inbounds, so the pools are present whenever the mixed inbounds
  // sniff for fake addresses.
  if (xray_uses_fake_dns(in)) document["fakedns"] = xray_fake_dns_pools(in);
  Json routing_section{{"domainStrategy", address_rules ? "IPOnDemand" : "AsIs"}, {"rules", std::move(rules)}};
  // True when at least one balancer was built, since leastPing has no delays to compare without
  // the observatory. Without balancers the nodes are not probed at all.
  const bool observed = kernel || !filter_tags.empty() || !smart_tags.empty();
  if (!balancers.empty()) routing_section["balancers"] = std::move(balancers);
  document["routing"] = std::move(routing_section);
  if (observed)
    document["observatory"] = Json{{"subjectSelector", Json::array({"node-"})},
                                   {"probeURL", probe_address(in.probe_url)},
                                   {"probeInterval", "3m"},
                                   {"enableConcurrency", true}};
  // The empty object switches Xray's counters on, and the policy flags make it count traffic per
  // outbound; neither gives outbound figures without the other. The metrics listener then exposes
  // them.
  document["stats"] = Json::object();
  document["policy"] = Json{{"system", Json{{"statsOutboundUplink", true}, {"statsOutboundDownlink", true}}}};
  // Xray's metrics listener asks for no authentication: loopback only,
  // whatever allow_lan opens to the network.
  document["metrics"] = Json{{"listen", fmt::format("127.0.0.1:{}", in.api_port)}};
  doc.config = std::move(document);
  doc.skipped_rules = std::move(chains.skipped);
  return doc;
}

// Each delegated node gets an inbound, an outbound and a rule that ties the two, so the port that
// sing-box connects to decides the node. An empty plan is an error, as is one in which no node can
// be mapped.
std::expected<XrayDocument, AppError> build_xray_sidecar_document(std::span<const SidecarNode> delegated,
                                                                  bool tls_fragment_xray) {
  if (delegated.empty()) return std::unexpected(AppError::config("xray sidecar plan is empty; nothing to delegate"));
  XrayDocument doc;
  std::vector<Json> outbounds;
  Json inbounds = Json::array();
  Json rules = Json::array();
  std::vector<std::string> skipped;
  for (const auto& item : delegated) {
    if (const auto reason = unsupported_reason(CoreKind::Xray, item.node)) {
      skipped.push_back(fmt::format("{}: {}", item.node.name, *reason));
      continue;
    }
    auto outbound = xray_outbound_with_transport(item.node);
    if (!outbound) {
      skipped.push_back(skip_reason(item.node, outbound.error()));
      continue;
    }
    // The port makes the inbound tag unique, and the rule below refers to it, so two delegated
    // nodes must not share a port.
    auto inbound_tag = fmt::format("in-sc-{}", item.port);
    auto tag = node_tag(item.node);
    outbounds.push_back(std::move(*outbound));
    // Listens on loopback whatever the LAN settings are, as the inbound asks for no login and
    // serves only the core on the same machine.
    inbounds.push_back(Json{{"tag", inbound_tag},
                            {"listen", "127.0.0.1"},
                            {"port", item.port},
                            {"protocol", "mixed"},
                            {"settings", Json{{"auth", "noauth"}, {"udp", true}}},
                            {"sniffing", xray_inbound_sniffing(false)}});
    // Uses `tag` before the next line moves it into doc.tags; swapping the two would write an
    // empty outboundTag.
    rules.push_back(field_rule({{"inboundTag", Json::array({inbound_tag})}, {"outboundTag", tag}}));
    doc.tags.push_back(std::move(tag));
  }
  // Logged before the check for an empty result, so the reasons reach the log even when the build
  // fails; the main document puts them only in its error in that case.
  for (const auto& reason : skipped) append_app_log(LogLevel::Warn, k_sidecar_log_target, "skipped node: " + reason);
  if (doc.tags.empty())
    return std::unexpected(AppError::config(
        fmt::format("failed to map any delegated node to an Xray outbound: {}", fmt::join(skipped, "; "))));
  doc.selected_tag = doc.tags.front();

  std::vector<ProxyNode> nodes;
  nodes.reserve(delegated.size());
  for (const auto& item : delegated) nodes.push_back(item.node);
  Json hosts = Json::object();
  auto servers = xray_node_dns_servers(nodes, hosts);
  // One flag governs the "direct-dns" rule, the "direct" outbound and the DNS section. A rule must
  // name an outbound that exists, so these have to appear or be absent together.
  const bool has_dns = !servers.empty() || !hosts.empty();
  if (has_dns) rules.push_back(field_rule({{"inboundTag", Json::array({"direct-dns"})}, {"outboundTag", "direct"}}));
  // Catches what no inbound rule matched and sends it to the first node that was mapped. It has to
  // stay last, or it would take the traffic of the rules after it.
  rules.push_back(field_rule({{"network", "tcp,udp"}, {"outboundTag", doc.selected_tag}}));
  // Placed before "direct" is appended, so fragmenting touches the nodes' outbounds only.
  if (tls_fragment_xray) apply_xray_tls_fragment(outbounds);
  if (has_dns) outbounds.push_back(Json{{"tag", "direct"}, {"protocol", "freedom"}});

  Json document{{"log", Json{{"loglevel", "warning"}}},
                {"inbounds", std::move(inbounds)},
                {"outbounds", std::move(outbounds)},
                {"routing", Json{{"domainStrategy", "AsIs"}, {"rules", std::move(rules)}}}};
  if (has_dns) {
    Json dns{{"servers", std::move(servers)}, {"tag", "dns-module"}};
    if (!hosts.empty()) dns["hosts"] = std::move(hosts);
    document["dns"] = std::move(dns);
  }
  doc.config = std::move(document);
  return doc;
}

namespace {

// Takes the document by value so that tags and skipped rules can be moved out. The JSON is turned
// into text here and then dropped; callers outside get only the text.
XrayBuildResult written(XrayDocument doc) {
  XrayBuildResult result;
  append_pretty(result.document, doc.config);
  result.tags = std::move(doc.tags);
  result.selected_tag = std::move(doc.selected_tag);
  result.skipped_rules = std::move(doc.skipped_rules);
  return result;
}

}  // namespace

// Writes text only for a document that was built; an error from the build is passed on unchanged.
std::expected<XrayBuildResult, AppError> build_xray_config(const std::vector<ProxyNode>& nodes,
                                                           const ConfigBuildInputs& inputs) {
  auto doc = build_xray_document(nodes, inputs);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return written(std::move(*doc));
}

std::expected<XrayBuildResult, AppError> build_xray_sidecar_config(std::span<const SidecarNode> delegated,
                                                                   bool tls_fragment_xray) {
  auto doc = build_xray_sidecar_document(delegated, tls_fragment_xray);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return written(std::move(*doc));
}

}  // namespace brevanto::config
