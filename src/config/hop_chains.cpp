/*
 * Turns proxy chains into node copies that dial through one another, then tells each rule which
 * tag its chain ends at. The plan sorts every chain id into exit tags or refusals. Later lookups
 * read that plan and write back to it, noting each rule left out and which chains were already
 * logged. So planning comes first, and the skipped list is complete only once the last rule was
 * resolved.
 */
#include "config/hop_chains.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode_space.hpp"
#include "domain/digest.hpp"
#include "log/app_log.hpp"

namespace brevanto::config {

namespace {

// Why the chain cannot be built, or nothing.
std::optional<std::string> refusal(const ProxyChain& chain, const NodeIndex& index, std::string_view core) {
  if (chain.hops.empty()) return std::string("链路没有跳点");
  for (const auto& hop : chain.hops) {
    const auto* node_hop = std::get_if<chain_hop::Node>(&hop);
    if (node_hop == nullptr) return fmt::format("{} 内核下链路的跳点只能是节点，不能是节点池", core);
    const auto* node = index.find(node_hop->node_id);
    if (node == nullptr || !index.is_emitted(*node))
      return fmt::format("跳点节点 {} 不在本次 {} 配置中", node_hop->node_id, core);
  }
  return std::nullopt;
}

}  // namespace

// Never a "node-" prefix: Xray's balancers select every outbound whose tag
// begins with it, and a copy must not stand in a pool of its own.
std::string chain_copy_tag(std::string_view chain_id, std::size_t hop) {
  return fmt::format("chain-{}-h{}", sha256_hex_prefix(chain_id, 8), hop);
}

namespace {
constexpr std::string_view k_diagnosis_document_prefix = "chain-diag-";
constexpr std::string_view k_diagnosis_document_suffix = ".json";
}  // namespace

std::string chain_diagnosis_document_name(std::string_view key) {
  return fmt::format("{}{}{}", k_diagnosis_document_prefix, key, k_diagnosis_document_suffix);
}

bool is_chain_diagnosis_document_name(std::string_view name) {
  // The strict comparison demands a key of at least one character: "chain-diag-.json" is no
  // diagnosis document.
  return name.size() > k_diagnosis_document_prefix.size() + k_diagnosis_document_suffix.size() &&
         name.starts_with(k_diagnosis_document_prefix) && name.ends_with(k_diagnosis_document_suffix);
}

HopChains plan_hop_chains(std::span<const ProxyChain> chains, const NodeIndex& index, std::string_view core) {
  HopChains out;
  for (const auto& chain : chains) {
    // An id already in either map is settled, so a later chain of that id is passed over even when
    // the first was refused.
    if (out.exit_tags.contains(chain.id) || out.refusals.contains(chain.id)) continue;
    if (auto why = refusal(chain, index, core)) {
      out.refusals.emplace(chain.id, fmt::format("链路「{}」：{}", chain.name, *why));
      continue;
    }
    std::string previous;
    // For hops A, B, C: A lends its own tag, B's copy h1 dials via A, C's copy h2 dials via h1,
    // and h2 becomes the exit tag. A single hop makes no copy and exits at the node's own tag.
    for (std::size_t p = 0; p < chain.hops.size(); ++p) {
      // The unchecked get and the dereference below rely on refusal() having passed every hop.
      const auto* node = index.find(std::get<chain_hop::Node>(chain.hops[p]).node_id);
      if (p == 0) {
        previous = index.tag_of(*node);
        continue;
      }
      auto tag = chain_copy_tag(chain.id, p);
      out.copies.push_back(ChainHopCopy{.node = node, .tag = tag, .via = std::move(previous)});
      previous = std::move(tag);
    }
    out.exit_tags.emplace(chain.id, std::move(previous));
  }
  return out;
}

std::optional<std::string> chain_target(HopChains& chains, const std::optional<std::string>& chain_id,
                                        SkippedRule::Kind kind, std::string_view name, std::string_view log_target) {
  const auto id = chain_id ? trim_unicode_space(*chain_id) : std::string_view();
  if (const auto it = chains.exit_tags.find(std::string(id)); it != chains.exit_tags.end()) return it->second;
  std::string why;
  if (const auto it = chains.refusals.find(std::string(id)); it != chains.refusals.end())
    why = it->second;
  else
    why = id.empty() ? std::string("未选择链路") : fmt::format("链路 {} 不存在", id);
  SkippedRule skipped{.kind = kind, .name = std::string(name), .reason = why};
  if (std::find(chains.skipped.begin(), chains.skipped.end(), skipped) == chains.skipped.end())
    chains.skipped.push_back(std::move(skipped));
  // Only the log line is limited to one per chain; the skipped rule was recorded above, before
  // this return.
  if (!chains.warned.insert(std::string(id)).second) return std::nullopt;
  const auto user = fmt::format("{}「{}」", kind == SkippedRule::Kind::Rule ? "规则" : "规则集", name);
  append_app_log(LogLevel::Warn, log_target, fmt::format("{}指向的链路未能生成（{}），指向它的规则已跳过", user, why));
  return std::nullopt;
}

}  // namespace brevanto::config
