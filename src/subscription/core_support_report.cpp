/*
 * Puts each parsed node to the sing-box, mihomo and Xray checks and gathers the answers in one
 * report. The cores are judged independently, so a node refused by one may still count for
 * another. For each core a node adds either one to the count or one refusal. Entries the parse
 * skipped enter the totals but are not put to a core.
 */
#include "subscription/core_support_report.hpp"

#include "domain/core_kind.hpp"
#include "subscription/detect.hpp"

namespace brevanto::subscription {
namespace {

void check(CoreKind kind, const ProxyNode& node, std::uint64_t& count, std::vector<UnsupportedEntry>& refused) {
  const auto reason = unsupported_reason(kind, node);
  if (!reason) {
    ++count;
    return;
  }
  // The node's `source` text is preferred as the label; the protocol's name stands in when there
  // is none.
  refused.push_back(
      UnsupportedEntry{.name = node.name,
                       .type_label = node.source ? *node.source : std::string(protocol_name(node.protocol)),
                       .reason = std::string(*reason)});
}

}  // namespace

SubscriptionCoreSupport core_support_of(const ParsedSubscription& parsed) {
  // With 8 nodes and 2 skipped entries the total is 10 and 8 are recognized.
  SubscriptionCoreSupport report{.format = parsed.format,
                                 .total_entries = parsed.nodes.size() + parsed.skipped.size(),
                                 .recognized = parsed.nodes.size(),
                                 .skipped = parsed.skipped};
  for (const auto& node : parsed.nodes) {
    check(CoreKind::Singbox, node, report.cores.singbox, report.unsupported.singbox);
    check(CoreKind::Mihomo, node, report.cores.mihomo, report.unsupported.mihomo);
    check(CoreKind::Xray, node, report.cores.xray, report.unsupported.xray);
  }
  return report;
}

std::expected<SubscriptionCoreSupport, AppError> compute_core_support(std::string_view text) {
  auto parsed = parse_subscription_content(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return core_support_of(*parsed);
}

}  // namespace brevanto::subscription
