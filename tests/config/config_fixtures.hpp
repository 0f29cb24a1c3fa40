// Small builders for the sing-box builder's tests: nodes of each protocol with
// readable ids, and inputs with the settings' defaults.
#pragma once
#include <string>

#include "config/singbox/singbox_config.hpp"
#include "domain/settings.hpp"

namespace brevanto::testing {

// Ids are padded to 32 characters so that tags keep their first 16.
inline std::string node_id(std::string_view stem) {
  std::string id(stem);
  id.resize(32, '0');
  return id;
}

inline ProxyNode trojan_node(std::string_view stem, std::string name = {}, std::optional<std::uint32_t> latency = {}) {
  ProxyNode n;
  n.id = node_id(stem);
  n.name = name.empty() ? std::string(stem) : std::move(name);
  n.protocol = Protocol::Trojan;
  n.server = std::string(stem) + ".example.com";
  n.port = 443;
  n.config = proto::Trojan{.password = "pw"};
  n.latency_ms = latency;
  return n;
}

inline ProxyNode node_of(std::string_view stem, ProtocolConfig config) {
  ProxyNode n = trojan_node(stem);
  n.protocol = protocol_of(config);
  n.config = std::move(config);
  return n;
}

// The inputs a build of a default store would get, with a fixed secret and
// an empty hosts file so no test reads the machine's own.
inline config::ConfigBuildInputs default_inputs(const std::filesystem::path& hosts_file = "/nonexistent/hosts") {
  const auto s = default_app_settings();
  config::ConfigBuildInputs in;
  in.controller_secret = "secret";
  in.tun_stack = s.tun_stack;
  in.route_final = s.route_final;
  in.probe_url = s.probe_url;
  in.mixed_port = s.mixed_port;
  in.api_port = s.api_port;
  in.bypass_lan = s.bypass_lan;
  in.find_process = s.find_process;
  in.dns.fake_ip.enabled = false;
  in.dns.hijack = false;
  in.hosts_file = hosts_file;
  return in;
}

inline Rule enabled_rule(std::string id, RuleType type, std::string payload, RuleTarget target, std::int32_t ord = 10) {
  return Rule{.id = std::move(id), .ord = ord, .type = type, .payload = std::move(payload), .target = target,
              .enabled = true};
}

inline RuleSet inline_rule_set(std::string id, RuleSetStrategy strategy, std::vector<Rule> rules) {
  RuleSet set;
  set.id = std::move(id);
  set.name = set.id;
  set.strategy = strategy;
  set.rules = std::move(rules);
  return set;
}

}  // namespace brevanto::testing
