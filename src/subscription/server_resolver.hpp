// A node's own resolvers for its server name, from the DNS keys of Clash and
// mihomo documents: `dns` → `proxy-server-nameserver` (default servers),
// `dns` → `proxy-server-nameserver-policy` (servers per domain pattern) and
// the top-level `hosts` table (fixed addresses). The Clash importer gives each
// imported node its ServerDns from them; the store's schema migration uses the
// same readers on stored subscription texts. Pure functions.
//
// Domain patterns: "+.a.b" covers a.b and every name below it, ".a.b" only
// the names below it, a label "*" stands for any one label; comparison
// ignores ASCII case and trailing dots.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "domain/node.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::subscription {

struct ServerResolverSources {
  std::vector<std::string> nameservers;  // default servers, in document order
  // One entry per usable policy key: the key text (patterns joined by ",") and
  // its non-empty server list.
  std::vector<std::pair<std::string, std::vector<std::string>>> policy;
  // Fixed addresses: normalised domain (or pattern) and a trimmed IP address;
  // the first entry read for a domain.
  std::vector<std::pair<std::string, std::string>> hosts;
};

// Adds what one document (a mapping) holds to `sources`.
void read_proxy_server_nameservers(ServerResolverSources& sources, const yaml::Value& document);

// Every document of a YAML text; nothing when a document cannot be read or
// when nothing was found.
std::optional<ServerResolverSources> parse_yaml_documents(std::string_view text);

// The specificity of a pattern's match on a domain (8 per literal label, 4
// for an exact-length match, minus 1 per "*"; never below 0), or nothing. A
// pattern with more labels than the domain never matches.
std::optional<std::uint32_t> match_wildcard_domain(std::string_view pattern, std::string_view domain);

// The servers of the most specific policy entry matching `domain` (lower-case,
// without trailing dots; the earlier entry wins a tie), else the defaults.
std::vector<std::string> best_domain_policy_match(const ServerResolverSources& sources, std::string_view domain);

// The servers usable as resolver addresses (texts unchanged) and the fixed
// address when it is an IP address; nothing when neither remains.
std::optional<ServerDns> parse_server_address_list(std::span<const std::string> servers,
                                                   std::optional<std::string_view> fixed_address);

// Sets `server_dns` on every node whose server is a domain name (replacing
// what it had, also by nothing), when the sources name any server at all.
void attach_server_resolvers(const ServerResolverSources& sources, std::span<ProxyNode> nodes);

}  // namespace brevanto::subscription
