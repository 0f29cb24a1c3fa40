// Proxy chains as the Xray and mihomo documents build them: every hop after
// the entry a copy of its node that dials through the hop before, and the
// copy of the exit hop the one that chain rules route to. Which chains can be
// built, and why not, for the builders of those two cores.
#pragma once
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "config/singbox/singbox_parts.hpp"
#include "config/skipped_rule.hpp"
#include "domain/chain.hpp"

namespace brevanto::config {

// One hop of a built chain. The entry hop is the node's own outbound (it
// dials the network) and has no copy; each later hop is a copy of its node
// named `tag` that dials through `via`.
struct ChainHopCopy {
  const ProxyNode* node = nullptr;  // one of the index's nodes
  std::string tag;
  std::string via;
};

struct HopChains {
  std::vector<ChainHopCopy> copies;                           // every chain's copies, chain after chain
  std::unordered_map<std::string, std::string> exit_tags;     // chain id -> the tag rules route to
  std::unordered_map<std::string, std::string> refusals;      // chain id -> why it cannot be built
  std::unordered_set<std::string> warned;                     // chain ids whose refusal was logged
  std::vector<SkippedRule> skipped;                           // every rule left out, in the order met
};

// The tag of the copy of hop `hop` (1 and up) of the chain `chain_id`: a
// digest of the whole id, so chains whose ids share a head or a tail get
// tags of their own, and never a character a rule line could misread.
std::string chain_copy_tag(std::string_view chain_id, std::size_t hop);

// The file name of the document a chain diagnosis under Xray runs its own
// core with, beside the running configuration (`key` tells diagnoses at
// once apart), and whether a name is one: a killed run leaves it behind.
std::string chain_diagnosis_document_name(std::string_view key);
bool is_chain_diagnosis_document_name(std::string_view name);

// `core` names the core in the refusals ("Xray", "mihomo"). Chains whose
// every hop is a node of `index` that was emitted are built; a chain with a
// pool hop, a missing or left-out node, or no hop is refused. The first chain
// of an id counts.
HopChains plan_hop_chains(std::span<const ProxyChain> chains, const NodeIndex& index, std::string_view core);

// Where traffic for a chain goes: the chain's exit tag, or nothing when it
// was not built. Then the rule or rule set named `name` is added to
// `chains.skipped` with the reason, and a warning under `log_target` (once
// per chain) names it; the caller leaves the rule out: the current node is
// not the chain the user chose.
std::optional<std::string> chain_target(HopChains& chains, const std::optional<std::string>& chain_id,
                                        SkippedRule::Kind kind, std::string_view name, std::string_view log_target);

}  // namespace brevanto::config
