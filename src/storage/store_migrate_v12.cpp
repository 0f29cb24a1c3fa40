/*
 * Carries the server-name resolvers a Clash YAML subscription declares over to the nodes that came
 * from it, once per store. For each such subscription with a text that parses, its nodes' server
 * names are normalised, matched against the declared DNS policy and hosts entries, and the result
 * is stored on the node. Nodes reached by address literal are passed over, since there is no name
 * to resolve.
 */
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "domain/dns_server_address.hpp"
#include "log/app_log.hpp"
#include "storage/store_migrate.hpp"
#include "subscription/server_resolver.hpp"

namespace brevanto::storage {
namespace {

// The server as a resolvable name: trimmed, without trailing dots, in ASCII
// lower case; empty for an address literal (bracketed or not) or a blank one.
std::string server_name_to_resolve(std::string_view server) {
  std::string_view inner = server;
  if (inner.size() > 1 && inner.front() == '[' && inner.back() == ']') inner = inner.substr(1, inner.size() - 2);
  if (is_ip_literal(inner)) return {};
  std::string name = ascii_lower(trim_unicode_space(server));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The address of the most specific hosts entry matching `name`; the first of
// equally specific ones.
std::optional<std::string_view> fixed_address(const subscription::ServerResolverSources& sources,
                                              std::string_view name) {
  std::optional<std::string_view> best;
  std::uint32_t best_score = 0;
  for (const auto& [pattern, address] : sources.hosts) {
    const auto score = subscription::match_wildcard_domain(pattern, name);
    // The first match is taken whatever its score, even 0; after that only a strictly higher score
    // replaces it, so scores 3, 5, 5 keep the second entry.
    if (!score || (best && *score <= best_score)) continue;
    best = address;
    best_score = *score;
  }
  return best;
}

}  // namespace

bool migrate_store_v12(StoreData& store, const SubscriptionTexts& texts) {
  if (store.schema_version >= 12) return false;
  // Raised before any text is looked at, so a subscription whose text is absent or does not parse
  // is skipped for good, not tried again at the next load.
  store.schema_version = 12;
  std::size_t resolved = 0;
  for (const auto& subscription : store.subscriptions) {
    if (subscription.format != "clash_yaml") continue;
    const auto text = texts.find(subscription.id);
    if (text == texts.end()) continue;
    const auto sources = subscription::parse_yaml_documents(text->second);
    if (!sources) continue;
    for (auto& stored : store.nodes) {
      if (stored.subscription_id != subscription.id) continue;
      const auto name = server_name_to_resolve(stored.node.server);
      if (name.empty()) continue;
      const auto servers = subscription::best_domain_policy_match(*sources, name);
      stored.node.server_dns = subscription::parse_server_address_list(servers, fixed_address(*sources, name));
      if (stored.node.server_dns) ++resolved;
    }
  }
  if (resolved > 0)
    append_app_log(LogLevel::Info, "storage", fmt::format("v12 迁移：{} 个节点已带上订阅声明的服务器解析器", resolved));
  return true;
}

}  // namespace brevanto::storage
