// Routing rules and rule sets: the records, their enumerations, the remote
// source of a downloaded set, and the rows of the rule-set list. Plain values;
// JSON forms in rule_json.hpp.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/dns.hpp"

namespace brevanto {

// What a rule's payload matches.
enum class RuleType { Domain, DomainSuffix, DomainKeyword, IpCidr, Process, Geoip };

// Where a rule sends matching traffic.
enum class RuleTarget { Direct, Proxy, Block, Node, Smart, Chain };

// What a rule set does with its matches. Shares names with RuleTarget but not
// their order.
enum class RuleSetStrategy { Proxy, Direct, Block, Node, Filter, Chain, Smart };

enum class RuleSetOwnership { Builtin, User, System };

// The DNS path of a set's domains.
enum class RuleSetDnsStrategy { Local, Domestic, Remote };

struct Rule {
  std::string id;
  std::int32_t ord = 0;  // order within its set
  RuleType type = RuleType::Domain;
  std::string payload;  // domain, suffix, keyword, address range, process name or geoip code
  RuleTarget target = RuleTarget::Direct;
  bool enabled = false;
  std::optional<std::string> node_id;  // target Node
  std::optional<std::string> node_name;
  std::vector<std::string> smart_include;  // target Smart: white-list keywords
  std::vector<std::string> smart_exclude;  // target Smart: black-list keywords
  std::optional<std::string> chain_id;     // target Chain
  std::optional<std::string> chain_name;

  bool operator==(const Rule&) const = default;
};

// "idle": the download state of a remote set that never recorded one.
std::string_view default_download_status();

// Where a remote set's rules come from and what its downloads recorded. The
// texts are kept as read; the rule-set files module gives them meaning.
struct RemoteRuleSetConfig {
  std::string url;
  std::string format = "source";
  std::string update_interval = "disabled";
  RuleTarget target = RuleTarget::Direct;
  std::optional<std::string> local_path;  // cache file
  std::string download_status = std::string(default_download_status());
  std::optional<std::string> download_error;
  std::optional<std::int64_t> last_update;   // seconds since the Unix epoch
  std::optional<std::int64_t> last_attempt;  // seconds since the Unix epoch
  std::optional<std::uint32_t> rule_count;   // rules in the downloaded set
  std::optional<bool> contains_ip;

  bool operator==(const RemoteRuleSetConfig&) const = default;
};

struct RuleSet {
  std::string id;
  std::string name;
  bool builtin = false;
  bool enabled = true;
  RuleSetOwnership ownership = RuleSetOwnership::User;
  RuleSetStrategy strategy = RuleSetStrategy::Proxy;
  std::optional<std::string> node_id;
  std::optional<std::string> node_name;
  std::vector<std::string> node_ids;
  std::vector<std::string> smart_include;
  std::vector<std::string> smart_exclude;
  std::optional<std::string> chain_id;
  std::optional<std::string> chain_name;
  RuleSetDnsStrategy dns_strategy = RuleSetDnsStrategy::Remote;
  std::optional<RemoteRuleSetConfig> remote;
  std::vector<DnsRule> dns_rules;
  std::vector<Rule> rules;

  bool operator==(const RuleSet&) const = default;
};

// One row of the rule-set list: the set without its rules, with a rule count
// and whether it can be reset to its shipped content.
struct RuleSetSummary {
  std::string id;
  std::string name;
  bool builtin = false;
  std::uint32_t rule_count = 0;
  bool enabled = true;
  RuleSetOwnership ownership = RuleSetOwnership::User;
  RuleSetStrategy strategy = RuleSetStrategy::Proxy;
  std::optional<std::string> node_id;
  std::optional<std::string> node_name;
  std::vector<std::string> node_ids;
  std::vector<std::string> smart_include;
  std::vector<std::string> smart_exclude;
  std::optional<std::string> chain_id;
  std::optional<std::string> chain_name;
  RuleSetDnsStrategy dns_strategy = RuleSetDnsStrategy::Remote;
  bool resettable = false;
  std::optional<RemoteRuleSetConfig> remote;

  bool operator==(const RuleSetSummary&) const = default;
};

// True for the three shipped sets whose source URL is fixed: "system-geoip-cn",
// "system-geosite-cn" and "system-geolocation-not-cn", compared exactly.
bool is_system_rule_set_id(std::string_view id);

// The row of `set`: the remote part's rule count when it has one, else the
// number of rules held.
RuleSetSummary summarize_rule_set(const RuleSet& set);

// The names the JSON forms use ("domain_suffix", "proxy", "user", "remote").
std::string_view rule_type_name(RuleType type);
std::string_view rule_target_name(RuleTarget target);
std::string_view rule_set_strategy_name(RuleSetStrategy strategy);
std::string_view rule_set_ownership_name(RuleSetOwnership ownership);
std::string_view rule_set_dns_strategy_name(RuleSetDnsStrategy strategy);

}  // namespace brevanto
