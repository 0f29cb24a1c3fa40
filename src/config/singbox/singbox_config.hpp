// The sing-box configuration builder: the whole document the core runs, made
// from the user's nodes, groups, chains, rules, rule sets and DNS settings.
// A pure function of its inputs apart from log entries, the existence checks
// of local rule-set files and Tor executables, and the system hosts file.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/skipped_rule.hpp"
#include "domain/app_error.hpp"
#include "domain/chain.hpp"
#include "domain/core_kind.hpp"
#include "domain/dns.hpp"
#include "domain/node.hpp"
#include "domain/rule.hpp"
#include "domain/settings_types.hpp"

namespace brevanto {
struct StoreData;
}  // namespace brevanto

namespace brevanto::config {

// One node that a sidecar core serves on a local SOCKS port.
struct SidecarAssignment {
  std::string node_id;
  std::uint16_t port = 0;
  CoreKind core = CoreKind::Xray;
};

// The loopback listener that latency probes use: one user per node tag.
struct ProbeInbound {
  std::string password;
  std::uint16_t port = 0;
};

// Everything one build reads besides the nodes; callers fill it from a store
// snapshot (config_build_inputs) and the runtime adds what only it knows.
struct ConfigBuildInputs {
  std::vector<ExtraInbound> extra_inbounds;
  std::string controller_secret;  // written unchanged; empty runs the controller without one
  std::string log_level = "info";
  std::vector<Rule> rules;         // plain rules; used only when rule_sets is empty
  std::vector<RuleSet> rule_sets;  // the enabled sets, in store order
  std::vector<NodePool> pools;
  std::vector<ProxyChain> chains;
  std::string tun_stack;
  DnsSettings dns;
  std::string route_final;
  std::string probe_url;
  std::optional<std::string> current_node_id;
  std::optional<std::vector<SidecarAssignment>> sidecar_plan;
  std::optional<ProbeInbound> probe_inbound;  // absent in previews and generated files
  std::uint16_t diag_port = 0;                // the chain-diagnosis inbound's port; 0: 26486
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  bool allow_lan = false;
  bool tun_enabled = false;
  bool tun_ipv6_enabled = false;
  bool block_quic = false;
  bool bypass_lan = false;
  bool find_process = false;
  bool tls_fragment_singbox = false;
  bool tls_fragment_xray = false;
  OutboundMode outbound_mode = OutboundMode::Rule;
  AutoSelectMode auto_select = AutoSelectMode::Off;
  // The hosts file that stands for the system hosts; tests point it elsewhere.
  std::filesystem::path hosts_file;
};

struct SingboxBuildResult {
  std::vector<std::string> tags;  // generated node tags, in node order
  std::string selected_tag;       // outbound tag of the selected node
  std::string document;           // the configuration, sorted keys, two-space indentation
  std::vector<SkippedRule> skipped_rules;  // Xray: rules left out, their chain not built
};

// What a caller adds to a store snapshot for one build.
struct BuildOptions {
  std::string controller_secret;
  std::optional<ProbeInbound> probe_inbound;
  std::uint16_t diag_port = 0;  // chosen free at each start; 0 (previews): 26486
  std::optional<std::vector<SidecarAssignment>> sidecar_plan;
  std::filesystem::path hosts_file;  // empty: the system hosts file
};

// The nodes a build of `store` works on: those of the enabled subscriptions.
std::vector<ProxyNode> config_build_nodes(const StoreData& store);
// The inputs of a build of `store`: its settings, enabled rules and rule sets,
// pools, chains and DNS settings, with the options added.
ConfigBuildInputs config_build_inputs(const StoreData& store, const BuildOptions& options);

// Fails with a Config error when there is no node or none can be mapped.
std::expected<SingboxBuildResult, AppError> build_singbox_config(const std::vector<ProxyNode>& nodes,
                                                                 const ConfigBuildInputs& inputs);
std::expected<SingboxBuildResult, AppError> build_singbox_config(const StoreData& store, const BuildOptions& options);

// 32 lower-case hex characters from the system's random source: the
// controller secret and the probe password. Never a fixed value.
std::string derive_clash_api_secret();

// The one origin the cores' controllers are told to allow: a page served from
// port 0 cannot exist (browsers refuse to fetch from it), so no web page
// passes, while the program's own client, which sends no Origin, is not
// concerned. An empty list would let every origin through.
inline constexpr std::string_view k_controller_allowed_origin = "http://127.0.0.1:0";

}  // namespace brevanto::config
