/*
 * Predicts how a core would resolve a domain by replaying the order in which that core consults
 * its DNS sources. build_dns_diag_analyzer condenses the settings and rule-set files into one
 * DnsDiagAnalyzer, dropping sets that yield no domain matchers. explain_dns_path then normalises
 * the name and walks static hosts, rule sets, DNS rules, fake IP and the default role, stopping at
 * the first source that decides. The core kind changes the order and the meaning of several steps,
 * so a change to one branch has to be checked against all three cores. The matchers compare bytes
 * and depend on the name being lower case and free of trailing dots.
 */
#include "dns/diag_analyzer.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "domain/domain_ascii.hpp"
#include "json/parse.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::dns {
namespace {

// Larger than any rule-set file the program downloads; a bigger one is skipped.
constexpr std::uintmax_t k_max_rule_set_bytes = 64u << 20;

// Removes a whole leading run of the given characters, not a fixed prefix. Calling it with "*" and
// then "." takes "*.example.com" to "example.com"; a text made up only of those characters becomes
// empty, which callers test for.
std::string_view strip_leading(std::string_view text, std::string_view chars) {
  const auto start = text.find_first_not_of(chars);
  return start == std::string_view::npos ? std::string_view{} : text.substr(start);
}

// Drops the leftmost label: "a.b.com" gives "b.com", then "com", then none. Each result is shorter
// than its input, so the loops that climb with it end.
std::optional<std::string_view> parent_of(std::string_view name) {
  const auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot + 1);
}

// Keeps a note that is already there and joins the new text after it, so a remark from
// describe_dns_server_path survives the later ones about fake IP or keywords.
void append_note(std::optional<std::string>& note, std::string_view text) {
  if (note)
    *note = *note + "；" + std::string(text);
  else
    note = std::string(text);
}

DnsPathExplanation block_path(std::string matched_by) {
  return {.strategy = DnsPathStrategy::Block, .servers = {}, .via_proxy = false, .matched_by = std::move(matched_by)};
}

// Block also lands in the default branch. explain_dns_path deals with Block before calling this,
// and a new caller has to do the same or a blocked name would be reported as remote.
RuleSetDnsStrategy role_of(DnsAction action) {
  switch (action) {
    case DnsAction::Domestic:
      return RuleSetDnsStrategy::Domestic;
    case DnsAction::Local:
      return RuleSetDnsStrategy::Local;
    default:
      return RuleSetDnsStrategy::Remote;
  }
}

// Needs a non-empty remote_servers for every role, since front() is taken before the switch;
// build_dns_diag_analyzer ensures it with the built-in list. The core kind decides how many
// servers are named: the first of the pool for Singbox and Xray, the whole pool for the remaining
// core. The caller's `approx` is passed through untouched.
DnsPathExplanation describe_dns_server_path(const DnsDiagAnalyzer& a, RuleSetDnsStrategy role, std::string matched_by,
                                            bool approx) {
  DnsPathExplanation out{.matched_by = std::move(matched_by), .approx = approx};
  const std::string first_domestic(k_domestic_dns_servers[0]);
  const std::string& first_remote = a.remote_servers.front();
  switch (role) {
    case RuleSetDnsStrategy::Local:
      out.strategy = DnsPathStrategy::Local;
      out.servers = {a.core_kind == CoreKind::Singbox ? "系统解析（dns-local）"
                     : a.core_kind == CoreKind::Xray  ? "localhost（系统解析）"
                                                      : "system（系统解析）"};
      break;
    case RuleSetDnsStrategy::Domestic:
      out.strategy = DnsPathStrategy::Domestic;
      if (a.core_kind == CoreKind::Singbox) {
        out.servers = {first_domestic + "（UDP 明文 · 直连）"};
      } else if (a.core_kind == CoreKind::Xray) {
        out.servers = {first_domestic + "（UDP 明文 · 直连 direct-dns）"};
      } else {
        out.servers = label_udp_servers(k_domestic_dns_servers);
        out.note = "mihomo 并发竞速整池";
      }
      break;
    case RuleSetDnsStrategy::Remote:
      out.strategy = DnsPathStrategy::Remote;
      out.via_proxy = true;
      if (a.core_kind == CoreKind::Singbox) {
        out.servers = {first_remote + "（DoH · 经代理出口）"};
      } else if (a.core_kind == CoreKind::Xray) {
        out.servers = {first_remote + "（DoH · 经主出站）"};
        // The size test guards the index: with two or more servers the second is named as the
        // backup, with one the note says there is none.
        out.note = a.remote_servers.size() >= 2 ? "Xray 池内顺序回退（" + a.remote_servers[1] + " 备援）"
                                                : "Xray 池内顺序回退（无备援）";
      } else {
        out.servers = label_doh_servers(a.remote_servers, a.outbound_direct);
        // Only this core's remote path follows the outbound mode; the two branches above keep
        // via_proxy true.
        out.via_proxy = !a.outbound_direct;
        out.note = "mihomo 并发竞速整池";
      }
      break;
  }
  return out;
}

DnsPathExplanation describe_fake_ip_pool(const DnsDiagAnalyzer& a, std::string matched_by,
                                         std::optional<std::string> note) {
  return {.strategy = DnsPathStrategy::FakeIp,
          .servers = {"FakeIP 池（" + a.fake_ip_inet4_range + "）"},
          .via_proxy = false,
          .matched_by = std::move(matched_by),
          .approx = false,
          .note = std::move(note)};
}

// None means that the hosts do not decide and the caller goes on to its next source; a single
// address is enough to settle the path. When the system file is included, each call reads it again
// through lookup_hosts_addresses.
std::optional<DnsPathExplanation> explain_hosts_path(const DnsDiagAnalyzer& a, std::string_view d) {
  auto addresses = lookup_hosts_addresses(a.hosts, d, a.hosts_file);
  if (addresses.empty()) return std::nullopt;
  return DnsPathExplanation{.strategy = DnsPathStrategy::Hosts,
                            .servers = label_static_hosts(addresses),
                            .via_proxy = false,
                            .matched_by = "Hosts 静态映射（精确域名）"};
}

// The cleaned bypass entry that covers `d`, the most specific name first.
std::optional<std::string> match_fake_ip_bypass(std::span<const std::string> bypass, std::string_view d) {
  std::optional<std::string_view> candidate = d;
  // The name is the outer loop and the list the inner one, so specificity beats list order: for
  // "a.b.com" with entries "com" and "b.com", the result is "b.com".
  while (candidate) {
    for (const auto& raw : bypass) {
      auto entry = strip_leading(strip_leading(trim_unicode_space(raw), "*"), ".");
      // An entry such as "*." has nothing left after stripping; skipping it keeps it from
      // equalling an empty name.
      if (entry.empty()) continue;
      auto lowered = ascii_lower(entry);
      if (lowered == *candidate) return lowered;
    }
    candidate = parent_of(*candidate);
  }
  return std::nullopt;
}

// The match text of the first matcher of `entry` that covers `d`.
std::optional<std::string> match_entry(const DiagRuleSetEntry& entry, std::string_view d, bool& keyword) {
  // Tells the caller whether the hit came from a keyword, which explain_dns_path treats
  // differently for Mihomo. It is cleared first so that an exact or suffix hit leaves it false.
  keyword = false;
  const std::string name(d);
  if (entry.exact.contains(name)) return "精确 " + name;
  std::optional<std::string_view> candidate = d;
  while (candidate) {
    if (entry.suffixes.contains(std::string(*candidate))) return "后缀 " + std::string(*candidate);
    candidate = parent_of(*candidate);
  }
  for (const auto& word : entry.keywords) {
    if (d.find(word) != std::string_view::npos) {
      keyword = true;
      return "关键词 " + word;
    }
  }
  return std::nullopt;
}

// The match text of a DNS rule that covers `d`.
std::optional<std::string> match_dns_rule(const DnsRule& rule, std::string_view d) {
  const auto payload = trim_unicode_space(rule.payload);
  switch (rule.matcher) {
    case DomainMatcher::DomainSuffix: {
      const auto rest = strip_leading(strip_leading(payload, "*"), ".");
      if (rest.empty()) return std::nullopt;
      const auto s = ascii_lower(domain_to_ascii_or_copy(rest));
      if (d == s || (d.size() > s.size() && d.ends_with(s) && d[d.size() - s.size() - 1] == '.'))
        return "后缀 " + s;
      return std::nullopt;
    }
    case DomainMatcher::Domain: {
      const auto rest = strip_leading(payload, ".");
      if (rest.empty()) return std::nullopt;
      const auto s = ascii_lower(domain_to_ascii_or_copy(rest));
      if (d == s) return "精确 " + s;
      return std::nullopt;
    }
    case DomainMatcher::DomainKeyword: {
      const auto rest = strip_leading(payload, ".");
      if (rest.empty()) return std::nullopt;
      // A keyword may be any fragment of a name, so it is compared as written, without the ASCII
      // conversion the other two matchers apply.
      if (d.find(rest) != std::string_view::npos) return "关键词 " + std::string(rest);
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::string mihomo_keyword_note(std::string_view matched_by) {
  return "关键词规则在 mihomo 下无 DNS 策略形式（" + std::string(matched_by) + "），回落默认解析";
}

std::vector<std::string> string_values(const nlohmann::json& value) {
  std::vector<std::string> out;
  if (!value.is_array()) return out;
  for (const auto& v : value)
    if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

// Tells whether a rule applies to A lookups, which are record type 1: [1, 28] does, [28] covers
// AAAA alone and does not. A value that is not an array counts as no restriction.
bool wants_a_queries(const nlohmann::json& query_type) {
  if (!query_type.is_array()) return true;
  for (const auto& v : query_type)
    if (v.is_number_integer() && v.get<std::int64_t>() == 1) return true;
  return false;
}

// Pools the domain lists of the rules into one set of matchers, so which rule a name came from is
// lost. `approx` records that the pool may differ from what the core matches, and once set by one
// rule it holds for the whole file. None means the document has no "rules" array; an array without
// usable rules still gives an empty result.
std::optional<HeadlessRules> read_headless_rules(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto rules = doc.find("rules");
  if (rules == doc.end() || !rules->is_array()) return std::nullopt;
  HeadlessRules out;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) continue;
    // A logical or inverted rule cannot be judged by its domain lists alone.
    if (rule.contains("type")) out.approx = true;
    if (auto invert = rule.find("invert"); invert != rule.end() && invert->is_boolean() && invert->get<bool>())
      out.approx = true;
    // Comes after the approx checks, so a logical or inverted rule marks the file even when its
    // lists are left out here.
    if (auto qt = rule.find("query_type"); qt != rule.end() && !wants_a_queries(*qt)) continue;
    for (const auto& [key, value] : rule.items()) {
      if (key == "domain") {
        for (auto& v : string_values(value)) out.exact.insert(ascii_lower(v));
      } else if (key == "domain_suffix") {
        for (auto& v : string_values(value)) out.suffixes.insert(ascii_lower(v));
      } else if (key == "domain_keyword") {
        for (auto& v : string_values(value)) out.keywords.push_back(std::move(v));
      } else if (key == "domain_regex") {
        // Patterns are not evaluated; the flag tells the reader that a name they would match can
        // be missed.
        out.approx = true;
      } else if (key == "ad_guard_domain") {
        for (const auto& v : string_values(value)) {
          std::string_view text = v;
          while (text.starts_with("||")) text.remove_prefix(2);
          while (text.ends_with("^")) text.remove_suffix(1);
          // The filter marks are gone by now: "||ads.example.com^" has become "ads.example.com",
          // stored as a suffix because it stands for the names below it too.
          text = trim_unicode_space(text);
          if (!text.empty()) out.suffixes.insert(ascii_lower(text));
        }
        out.approx = true;
      }
    }
  }
  return out;
}

bool has_matchers(const HeadlessRules& r) { return !r.keywords.empty() || !r.exact.empty() || !r.suffixes.empty(); }

// Builds matchers from the rules kept in the settings, with no file involved, so `approx` stays
// false. Disabled rules and rule types other than the three domain ones add nothing, and a set
// left without matchers gives none rather than an entry that could not match.
std::optional<DiagRuleSetEntry> local_entry(const RuleSet& set) {
  DiagRuleSetEntry entry{.name = set.name,
                         .is_block = set.strategy == RuleSetStrategy::Block,
                         .approx = false,
                         .dns_strategy = set.dns_strategy};
  for (const auto& rule : set.rules) {
    if (!rule.enabled) continue;
    const auto payload = trim_unicode_space(rule.payload);
    if (payload.empty()) continue;
    if (rule.type == RuleType::Domain || rule.type == RuleType::DomainSuffix) {
      // The set ".*" strips dots and stars in any mix, so "*.example.com" and ".example.com" both
      // become "example.com".
      const auto rest = strip_leading(payload, ".*");
      if (rest.empty()) continue;
      auto name = ascii_lower(domain_to_ascii_or_copy(rest));
      if (name.empty()) continue;
      (rule.type == RuleType::Domain ? entry.exact : entry.suffixes).insert(std::move(name));
    } else if (rule.type == RuleType::DomainKeyword) {
      entry.keywords.emplace_back(payload);
    }
  }
  if (entry.keywords.empty() && entry.exact.empty() && entry.suffixes.empty()) return std::nullopt;
  return entry;
}

// Cheap test before any parsing. The error_code overload makes a missing or unreachable path come
// back as false instead of an exception.
bool names_cached_file(const RuleSet& set) {
  if (!set.remote || !set.remote->local_path) return false;
  const auto path = trim_unicode_space(*set.remote->local_path);
  if (path.empty()) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(path), ec);
}

}  // namespace

std::string_view dns_path_strategy_name(DnsPathStrategy strategy) {
  switch (strategy) {
    case DnsPathStrategy::Remote:
      return "remote";
    case DnsPathStrategy::Domestic:
      return "domestic";
    case DnsPathStrategy::Local:
      return "local";
    case DnsPathStrategy::Block:
      return "block";
    case DnsPathStrategy::Hosts:
      return "hosts";
    case DnsPathStrategy::FakeIp:
      return "fake_ip";
  }
  return "remote";
}

std::string domain_to_ascii_or_copy(std::string_view name) {
  return domain_ascii_or_same(name);
}

std::vector<std::string> lookup_hosts_addresses(const HostsConfig& hosts, std::string_view domain,
                                                const std::filesystem::path& hosts_file) {
  std::vector<std::string> out;
  if (!hosts.enabled) return out;
  auto name = trim_unicode_space(domain);
  while (name.ends_with('.')) name.remove_suffix(1);
  // Every matching entry adds its address, so a name listed twice gives two. The system file's
  // addresses follow, and repeats between the two sources are kept.
  for (const auto& entry : hosts.entries)
    if (entry.enabled && equals_ignore_ascii_case(trim_unicode_space(entry.domain), name)) out.push_back(entry.addr);
  if (hosts.include_system) {
    for (const auto& [host, addr] : read_hosts_file(hosts_file))
      if (equals_ignore_ascii_case(host, name)) out.push_back(addr);
  }
  return out;
}

std::vector<std::string> label_static_hosts(std::span<const std::string> addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(a + "（静态映射）");
  return out;
}

std::vector<std::string> label_doh_servers(std::span<const std::string> servers, bool outbound_direct) {
  std::vector<std::string> out;
  out.reserve(servers.size());
  const std::string route = outbound_direct ? "直连" : "经代理";
  for (const auto& s : servers) out.push_back(s + "（DoH · " + route + "）");
  return out;
}

std::vector<std::string> label_udp_servers(std::span<const std::string_view> addresses) {
  std::vector<std::string> out;
  out.reserve(addresses.size());
  for (const auto& a : addresses) out.push_back(std::string(a) + "（UDP 明文 · 直连）");
  return out;
}

// Each failing step gives none, and the caller then leaves the set out: no recorded path, a path
// that does not resolve, a file outside the cache folder, one that cannot be read within the
// limit, or content that is not a rule set.
std::optional<HeadlessRules> parse_headless_rules(const std::filesystem::path& cache_dir, const RuleSet& set,
                                                  const SrsSourceReader& srs) {
  if (!set.remote || !set.remote->local_path) return std::nullopt;
  std::error_code ec;
  // canonical resolves links and ".." before the folders are compared, so a link inside the cache
  // folder that points elsewhere is judged by its target. It also fails when the file does not
  // exist.
  const auto file = std::filesystem::canonical(std::filesystem::path(trim_unicode_space(*set.remote->local_path)), ec);
  if (ec) return std::nullopt;
  const auto folder = std::filesystem::canonical(cache_dir, ec);
  // Only files the program cached itself: a path set by hand elsewhere is not read.
  if (ec || file.parent_path() != folder) return std::nullopt;
  auto bytes = read_file_limited(file, k_max_rule_set_bytes);
  if (!bytes) return std::nullopt;
  std::string source;
  if (set.remote->format == "binary") {
    // Calling an empty std::function throws, so a missing reader has to be caught here.
    if (!srs) return std::nullopt;
    auto text = srs(*bytes);
    if (!text) return std::nullopt;
    source = std::move(*text);
  } else {
    source = std::move(*bytes);
  }
  return read_headless_rules_text(source);
}

std::optional<HeadlessRules> read_headless_rules_text(std::string_view json_text) {
  auto doc = json::parse_json(json_text);
  if (!doc) return std::nullopt;
  return read_headless_rules(*doc);
}

// Entries keep the order of the snapshot's rule sets, which matters because explain_dns_path takes
// the first one that matches. Sets that are disabled, not cached, unreadable or without domain
// matchers are left out silently.
DnsDiagAnalyzer build_dns_diag_analyzer(const DnsDiagSnapshot& snapshot, const SrsSourceReader& srs) {
  DnsDiagAnalyzer a;
  a.core_kind = parse_core_kind(snapshot.core_type);
  const auto cache_dir = snapshot.data_dir / "remote-rule-sets";
  for (const auto& set : snapshot.rule_sets) {
    if (!set.enabled) continue;
    if (!set.remote) {
      if (auto entry = local_entry(set)) a.rule_set_entries.push_back(std::move(*entry));
      continue;
    }
    if (!names_cached_file(set)) continue;
    const bool singbox = a.core_kind == CoreKind::Singbox;
    // The other cores take only the two geosite lists, through their own data.
    if (!singbox && set.id != "system-geosite-cn" && set.id != "system-geolocation-not-cn") continue;
    auto rules = parse_headless_rules(cache_dir, set, srs);
    if (!rules || !has_matchers(*rules)) continue;
    // Only Singbox can keep an exact verdict from the file itself; for the other cores the file
    // stands in for their own geosite data, so the result is always marked as approximate.
    const bool approx = singbox ? rules->approx : true;
    a.rule_set_entries.push_back({.name = set.name,
                                  .keywords = std::move(rules->keywords),
                                  .exact = std::move(rules->exact),
                                  .suffixes = std::move(rules->suffixes),
                                  .is_block = singbox && set.strategy == RuleSetStrategy::Block,
                                  .approx = approx,
                                  .dns_strategy = set.dns_strategy});
    if (approx) a.approx_rule_sets.push_back(set.name);
  }
  a.hosts_file = snapshot.hosts_file;
  a.hosts = effective_hosts_config(snapshot.dns, snapshot.hosts_file);
  a.dns_rules = effective_dns_rules(snapshot.dns);
  a.fake_ip_inet4_range = snapshot.dns.fake_ip.inet4_range;
  a.fake_ip_bypass = snapshot.dns.fake_ip.bypass;
  const bool fake = snapshot.dns.fake_ip.enabled;
  // Fake IP depends on the core: Singbox follows the setting alone, Xray needs the setting and
  // TUN, and the remaining core needs either one. With TUN on and the setting off, only that last
  // core has it active.
  a.fake_ip_active = a.core_kind == CoreKind::Singbox ? fake
                     : a.core_kind == CoreKind::Xray  ? fake && snapshot.tun_enabled
                                                      : fake || snapshot.tun_enabled;
  a.final_role = std::string(dns_final_role(snapshot.dns));
  a.remote_servers = subscription::collect_trimmed_non_empty(snapshot.dns.remote_dns);
  // Keeps the list from being empty, which describe_dns_server_path relies on when it takes the
  // first server.
  if (a.remote_servers.empty()) a.remote_servers.assign(k_fallback_doh_servers.begin(), k_fallback_doh_servers.end());
  a.outbound_direct = snapshot.outbound_mode == OutboundMode::Direct;
  return a;
}

// The order of the steps is the answer: each return ends the search, so moving a block changes
// which source wins. Hosts come before the rule sets for Mihomo and Xray and after them for
// Singbox.
DnsPathExplanation explain_dns_path(const DnsDiagAnalyzer& a, std::string_view domain) {
  auto trimmed = trim_unicode_space(domain);
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  // Lower-casing still matters after the conversion, because a name that IDNA processing refuses
  // comes back unchanged, capitals included.
  const std::string d = ascii_lower(domain_to_ascii_or_copy(trimmed));
  const CoreKind core = a.core_kind;

  if (core != CoreKind::Singbox) {
    if (auto hosts = explain_hosts_path(a, d)) return *hosts;
  }

  // Remembers a keyword hit that Mihomo cannot act on while the search goes on. A later hit
  // replaces it, and it is shown only if the default resolver ends up answering.
  std::optional<std::string> pending;
  for (const auto& entry : a.rule_set_entries) {
    bool keyword = false;
    auto match = match_entry(entry, d, keyword);
    if (!match) continue;
    auto matched_by = "规则集「" + entry.name + "」（" + *match + "）";
    if (core == CoreKind::Mihomo && keyword) {
      pending = mihomo_keyword_note(matched_by);
      continue;
    }
    // Local sets carry is_block on any core, so the core is tested here as well; elsewhere a
    // blocking set is described by its DNS strategy.
    if (core == CoreKind::Singbox && entry.is_block) return block_path(std::move(matched_by));
    return describe_dns_server_path(a, entry.dns_strategy, std::move(matched_by), entry.approx);
  }

  if (core == CoreKind::Singbox) {
    if (auto hosts = explain_hosts_path(a, d)) return *hosts;
  }

  for (const auto& rule : a.dns_rules) {
    if (!rule.enabled || trim_unicode_space(rule.payload).empty()) continue;
    auto match = match_dns_rule(rule, d);
    if (!match) continue;
    auto matched_by = "DNS 规则（" + *match + "）";
    if (rule.action == DnsAction::Block) {
      if (core == CoreKind::Singbox) return block_path(std::move(matched_by));
      // Outside Singbox a blocking DNS rule does not end the search, and a later rule can still
      // decide the same name.
      continue;
    }
    if (core == CoreKind::Mihomo && rule.matcher == DomainMatcher::DomainKeyword) {
      pending = mihomo_keyword_note(matched_by);
      continue;
    }
    return describe_dns_server_path(a, role_of(rule.action), std::move(matched_by), false);
  }

  if (a.fake_ip_active) {
    const auto bypass = match_fake_ip_bypass(a.fake_ip_bypass, d);
    // With fake IP active, Singbox always returns here: a bypassed name goes to the system
    // resolver, any other to the pool. Mihomo returns only for names that are not bypassed; its
    // bypassed names and all Xray names go on to the default.
    if (core == CoreKind::Singbox) {
      if (bypass)
        return describe_dns_server_path(a, RuleSetDnsStrategy::Local, "FakeIP 旁路后缀（" + *bypass + "）", false);
      return describe_fake_ip_pool(a, "A/AAAA 查询（FakeIP 启用）", std::nullopt);
    }
    if (core == CoreKind::Mihomo && !bypass)
      return describe_fake_ip_pool(a, "A 查询（fake-ip 模式）", "fake-ip-filter 内的后缀走真实解析");
  }

  // Any final role other than "domestic" or "local" is treated as remote.
  const auto role = a.final_role == "domestic" ? RuleSetDnsStrategy::Domestic
                    : a.final_role == "local"  ? RuleSetDnsStrategy::Local
                                               : RuleSetDnsStrategy::Remote;
  auto out = describe_dns_server_path(a, role, "默认解析（dns_final = " + a.final_role + "）", false);
  // The pool is only a possibility for Xray, so it is added as a note and the default servers stay
  // in the result. On the remote role it follows the note about the order of servers.
  if (core == CoreKind::Xray && a.fake_ip_active)
    append_note(out.note, "TUN + FakeIP 启用：A 查询可能由 fakedns 池直接应答");
  if (pending) append_note(out.note, *pending);
  return out;
}

}  // namespace brevanto::dns
