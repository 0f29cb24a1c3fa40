// The DNS diagnosis analyzer: which way the DNS part of the configuration the
// program would generate answers a domain (static hosts, a rule set, a DNS
// rule, the fake-IP pool or the default resolver), which servers are asked
// and whether the query leaves through the proxy. Nothing is resolved here:
// the analyzer reads a snapshot of the settings and the cached rule-set files
// once, then explains any number of domains without I/O.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "domain/core_kind.hpp"
#include "domain/dns.hpp"
#include "domain/dns_builtin.hpp"
#include "domain/rule.hpp"
#include "domain/settings_types.hpp"

namespace brevanto::dns {

// What the diagnosis reads of the store, copied under the store lock.
struct DnsDiagSnapshot {
  std::string core_type;       // as stored
  std::string runtime_source;  // as stored
  std::vector<RuleSet> rule_sets;
  DnsSettings dns;
  std::filesystem::path data_dir;  // the cached rule-set files lie in its remote-rule-sets folder
  bool tun_enabled = false;
  OutboundMode outbound_mode = OutboundMode::Rule;
  std::filesystem::path hosts_file = system_hosts_path();
};

// Turns the bytes of a binary (SRS) rule-set file into its source JSON text;
// none when they cannot be read. Without one, binary files contribute nothing.
using SrsSourceReader = std::function<std::optional<std::string>(std::string_view bytes)>;

// The domain matchers of one rule set.
struct DiagRuleSetEntry {
  std::string name;
  std::vector<std::string> keywords;         // substrings, case kept
  std::unordered_set<std::string> exact;     // whole names, ASCII lower case
  std::unordered_set<std::string> suffixes;  // a name and every name below it, ASCII lower case
  bool is_block = false;
  bool approx = false;  // only approximates what the core matches
  RuleSetDnsStrategy dns_strategy = RuleSetDnsStrategy::Remote;
};

struct DnsDiagAnalyzer {
  std::vector<DiagRuleSetEntry> rule_set_entries;
  HostsConfig hosts;                // effective static hosts
  std::vector<DnsRule> dns_rules;   // in force, disabled ones included
  std::string fake_ip_inet4_range;
  std::vector<std::string> fake_ip_bypass;
  std::string final_role;                   // "domestic", "local" or "remote"
  std::vector<std::string> remote_servers;  // DoH URLs, never empty
  std::vector<std::string> approx_rule_sets;
  bool fake_ip_active = false;
  bool outbound_direct = false;
  CoreKind core_kind = CoreKind::Singbox;
  std::filesystem::path hosts_file;  // read again when `hosts` includes the system file
};

enum class DnsPathStrategy { Remote, Domestic, Local, Block, Hosts, FakeIp };
std::string_view dns_path_strategy_name(DnsPathStrategy strategy);

struct DnsPathExplanation {
  DnsPathStrategy strategy = DnsPathStrategy::Remote;
  std::vector<std::string> servers;  // each with how it is reached; empty for block
  bool via_proxy = false;            // the query itself leaves through the proxy
  std::string matched_by;            // what decided the path
  bool approx = false;               // rests on a rule set judged from a local copy
  std::optional<std::string> note;

  bool operator==(const DnsPathExplanation&) const = default;
};

DnsDiagAnalyzer build_dns_diag_analyzer(const DnsDiagSnapshot& snapshot, const SrsSourceReader& srs = {});
DnsPathExplanation explain_dns_path(const DnsDiagAnalyzer& analyzer, std::string_view domain);

// The matchers a cached remote rule-set file gives, or none when the file is
// outside `cache_dir` (directly), unreadable or not a rule set.
struct HeadlessRules {
  std::vector<std::string> keywords;
  std::unordered_set<std::string> exact;
  std::unordered_set<std::string> suffixes;
  bool approx = false;
};
// The matchers of a rule-set source document ({"rules": [...]}) given as text.
std::optional<HeadlessRules> read_headless_rules_text(std::string_view json_text);
std::optional<HeadlessRules> parse_headless_rules(const std::filesystem::path& cache_dir, const RuleSet& set,
                                                  const SrsSourceReader& srs = {});

// The addresses the static hosts give `domain` (trimmed, trailing dots
// dropped, compared without ASCII case), in entry order; the system hosts
// file at `hosts_file` is added when `include_system` is set.
std::vector<std::string> lookup_hosts_addresses(const HostsConfig& hosts, std::string_view domain,
                                                const std::filesystem::path& hosts_file = system_hosts_path());

// The IDNA (UTS #46) ASCII form of a name (mapped, so lower case); the name
// unchanged when IDNA processing refuses it.
std::string domain_to_ascii_or_copy(std::string_view name);

// "{addr}（静态映射）", "{server}（DoH · 经代理|直连）", "{addr}（UDP 明文 · 直连）".
std::vector<std::string> label_static_hosts(std::span<const std::string> addresses);
std::vector<std::string> label_doh_servers(std::span<const std::string> servers, bool outbound_direct);
std::vector<std::string> label_udp_servers(std::span<const std::string_view> addresses);

}  // namespace brevanto::dns
