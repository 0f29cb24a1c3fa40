// The mihomo configuration: the whole YAML document when mihomo is the main
// core, and the small one of the mihomo sidecar that serves the nodes sing-box
// hands it. Pure functions of their inputs apart from warning log lines and
// the hosts file the DNS section may read.
#pragma once
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "config/skipped_rule.hpp"
#include "domain/app_error.hpp"
#include "domain/node.hpp"

namespace brevanto::config {

struct ConfigBuildInputs;
struct SidecarNode;

struct BuiltMihomoConfig {
  std::string config;                  // the document as YAML text
  std::vector<std::string> node_tags;  // tags of the nodes that got a proxy entry, in node order
  std::string selected_tag;            // the current node's tag when it got one, else the first tag
  std::vector<SkippedRule> skipped_rules;  // rules left out, their chain not built
};

// Fails with a Config error when no node is of a kind mihomo runs, or none of
// those maps to a proxy entry.
std::expected<BuiltMihomoConfig, AppError> build_mihomo_config(const std::vector<ProxyNode>& nodes,
                                                               const ConfigBuildInputs& inputs);
// One proxy and one loopback mixed listener per delegated node; fails when
// the list is empty or no node maps to a proxy entry.
std::expected<BuiltMihomoConfig, AppError> build_mihomo_sidecar_config(std::span<const SidecarNode> delegated);

}  // namespace brevanto::config
