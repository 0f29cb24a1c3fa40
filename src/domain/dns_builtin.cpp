/*
 * Turns the shipped rule list and the hosts file into records, repairs the built-in rule sets, and
 * derives the hosts, rules and final role in force from a DnsSettings. Both text formats are cut
 * up by for_each_line, and lines that do not fit are skipped without a report.
 * ensure_builtin_dns_rule_sets carries the top-level rules and hosts over into rule sets; once
 * sets exist, effective_hosts_config and effective_dns_rules read those and no longer the
 * top-level fields.
 */
#include "domain/dns_builtin.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/file_io.hpp"
#include "base/program_resources.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/dns_server_address.hpp"
#include "domain/find_by_id.hpp"

namespace brevanto {
namespace {

// Larger than any list or hosts file a person keeps; a bigger file is not read.
constexpr std::uintmax_t k_max_list_bytes = 16u << 20;

// Changes a to z only, so the bytes of multi-byte UTF-8 characters pass through untouched.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The code point of the valid sequence of `len` bytes at text[i].
char32_t decode_at(std::string_view text, std::size_t i, std::size_t len) {
  // Goes through unsigned char because plain char may be signed, and a negative value would spoil
  // the shifts below.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  // The lead byte gives 5, 4 or 3 payload bits and each continuation byte 6: E3 80 80 becomes 0x3
  // << 12, which is U+3000. `len` must not be 0, which split_words checks first.
  switch (len) {
    case 1:
      return byte(0);
    case 2:
      return (char32_t(byte(0) & 0x1f) << 6) | (byte(1) & 0x3f);
    case 3:
      return (char32_t(byte(0) & 0x0f) << 12) | (char32_t(byte(1) & 0x3f) << 6) | (byte(2) & 0x3f);
    default:
      return (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3f) << 12) | (char32_t(byte(2) & 0x3f) << 6) |
             (byte(3) & 0x3f);
  }
}

// Splits at runs of Unicode white space; invalid bytes belong to words.
std::vector<std::string_view> split_words(std::string_view text) {
  // The words are views into `text`, which must outlive them.
  std::vector<std::string_view> words;
  // npos means that no word is open at the moment.
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_sequence_length(text, i);
    const bool space = len != 0 && is_unicode_space(decode_at(text, i, len));
    // An invalid byte has length 0 and must still advance by one, or the loop would never end.
    const std::size_t step = len == 0 ? 1 : len;
    if (space) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += step;
  }
  // A word that runs to the end of the text has no space behind it to close it.
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// Expects trimmed, non-empty text: a space at either end goes unnoticed, and text without a word
// counts as having space.
bool has_space(std::string_view text) { return split_words(text).size() != 1; }

// Calls `line` for every line of `text`, without its line feed and the
// carriage return before it.
template <class F>
void for_each_line(std::string_view text, F line) {
  // "a\r\n\nb" gives "a", "" and "b". A line feed at the very end adds no further empty line,
  // because the remaining text is then empty.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto current = text.substr(0, end);
    if (!current.empty() && current.back() == '\r') current.remove_suffix(1);
    line(current);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// An unknown matcher makes rule_of_line drop the whole line, whereas an unknown action word only
// falls back to Local.
std::optional<DomainMatcher> matcher_from_word(std::string_view word) {
  const auto upper = ascii_upper(word);
  if (upper == "DOMAIN") return DomainMatcher::Domain;
  if (upper == "DOMAIN-SUFFIX" || upper == "SUFFIX") return DomainMatcher::DomainSuffix;
  if (upper == "DOMAIN-KEYWORD" || upper == "KEYWORD") return DomainMatcher::DomainKeyword;
  return std::nullopt;
}

DnsAction action_from_word(std::string_view word) {
  const auto upper = ascii_upper(word);
  if (upper == "DOMESTIC" || upper == "CN") return DnsAction::Domestic;
  if (upper == "REMOTE" || upper == "PROXY") return DnsAction::Remote;
  if (upper == "BLOCK" || upper == "REJECT") return DnsAction::Block;
  return DnsAction::Local;
}

// Expects a trimmed line, since "#" counts as a comment only in first position; further on it
// belongs to the payload.
std::optional<DnsRule> rule_of_line(std::string_view line) {
  if (line.empty() || line.front() == '#') return std::nullopt;
  if (line.find(',') == std::string_view::npos) {
    if (has_space(line)) return std::nullopt;
    return DnsRule{.id = {}, .enabled = true, .matcher = DomainMatcher::DomainSuffix, .payload = std::string(line)};
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    // Without a further comma the count is npos - start, which substr cuts to the rest of the
    // line. After a trailing comma `start` equals the size, which still gives a valid empty part.
    const auto comma = line.find(',', start);
    parts.push_back(trim_unicode_space(line.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // The line holds at least one comma here, so parts[1] exists.
  if (parts[0].empty() || parts[1].empty()) return std::nullopt;
  const auto matcher = matcher_from_word(parts[0]);
  if (!matcher) return std::nullopt;
  // "suffix, example.com , cn" becomes a suffix rule for example.com with action Domestic. Parts
  // after the third are ignored.
  return DnsRule{.id = {},
                 .enabled = true,
                 .matcher = *matcher,
                 .payload = std::string(parts[1]),
                 .action = parts.size() > 2 ? action_from_word(parts[2]) : DnsAction::Local};
}

}  // namespace

std::optional<std::filesystem::path> builtin_dns_rules_path() {
  const auto& resources = program_resource_dir();
  if (!resources) return std::nullopt;
  return *resources / "dns" / "builtin-dns-rules.list";
}

std::vector<DnsRule> parse_builtin_dns_rules(std::string_view text) {
  std::vector<DnsRule> rules;
  for_each_line(text, [&](std::string_view raw) {
    auto rule = rule_of_line(trim_unicode_space(raw));
    if (!rule) return;
    // Numbered before the push, so skipped lines use up no number: "# x", "lan", "corp" give lan
    // the number 1 and corp the number 2.
    rule->id = "bundled-builtin-" + std::to_string(rules.size() + 1);
    rules.push_back(std::move(*rule));
  });
  return rules;
}

std::vector<DnsRule> load_builtin_dns_rules_from(const std::filesystem::path& path) {
  auto text = read_file_limited(path, k_max_list_bytes);
  // One invalid byte rejects the whole list, unlike the hosts file, whose text is converted
  // instead.
  if (!text || !is_valid_utf8(*text)) return fallback_dns_rules();
  auto rules = parse_builtin_dns_rules(*text);
  return rules.empty() ? fallback_dns_rules() : rules;
}

std::vector<DnsRule> load_builtin_dns_rules() {
  const auto path = builtin_dns_rules_path();
  return path ? load_builtin_dns_rules_from(*path) : fallback_dns_rules();
}

std::vector<DnsRule> load_builtin_dns_rules_in(const std::optional<std::filesystem::path>& resource_dir) {
  // Does not go through load_builtin_dns_rules_from, because that would answer a bad list with the
  // fallback rules and the program's own list would never be tried.
  if (resource_dir) {
    auto text = read_file_limited(*resource_dir / "dns" / "builtin-dns-rules.list", k_max_list_bytes);
    if (text && is_valid_utf8(*text)) {
      auto rules = parse_builtin_dns_rules(*text);
      if (!rules.empty()) return rules;
    }
  }
  return load_builtin_dns_rules();
}

std::vector<DnsRule> fallback_dns_rules() {
  std::vector<DnsRule> rules;
  for (std::string_view payload : {"local", "lan", "internal", "corp"})
    rules.push_back({.id = "bypass-" + std::string(payload),
                     .enabled = true,
                     .matcher = DomainMatcher::DomainSuffix,
                     .payload = std::string(payload),
                     .action = DnsAction::Local});
  return rules;
}

DnsRuleSet builtin_dns_rule_set(std::vector<DnsRule> rules, bool enabled) {
  return {.id = "builtin-dns",
          .name = "内置 DNS 规则",
          .kind = DnsRuleSetKind::Dns,
          .builtin = true,
          .read_only = false,
          .enabled = enabled,
          .dns_rules = std::move(rules)};
}

DnsRuleSet builtin_system_hosts_rule_set(bool enabled) {
  return {.id = "system-hosts",
          .name = "系统 Hosts",
          .kind = DnsRuleSetKind::Hosts,
          .builtin = true,
          .read_only = true,
          .enabled = enabled};
}

DnsSettings default_dns_settings() {
  // `rules_enabled` stays false and there are no rule sets, so effective_dns_rules yields nothing
  // for these settings although `rules` is filled.
  DnsSettings settings;
  settings.rules = load_builtin_dns_rules();
  settings.fake_ip = default_fake_ip_config();
  return settings;
}

void ensure_builtin_dns_rule_sets(DnsSettings& settings) {
  // Passed as a function so that the list is read only if the built-in DNS set turns out to be
  // missing.
  ensure_builtin_dns_rule_sets(settings, [] { return load_builtin_dns_rules(); });
}

void ensure_builtin_dns_rule_sets(DnsSettings& settings, const BuiltinDnsRulesSource& builtin_rules) {
  // Must come before the sets are built, because `rules_enabled` becomes the enabled flag of the
  // new built-in DNS set.
  if (settings.mode == DnsMode::Custom) {
    settings.mode = DnsMode::Local;
    settings.rules_enabled = true;
  }
  auto& sets = settings.rule_sets;
  if (settings.unified_rules) {
    // Erasing comes first: a set of kind Dns under the id "system-hosts" goes too, and a proper
    // one is then inserted. The return keeps the code below from adding "builtin-dns" again.
    std::erase_if(sets, [](const DnsRuleSet& s) { return s.kind == DnsRuleSetKind::Dns; });
    if (!find_by_id(sets, "system-hosts")) sets.insert(sets.begin(), builtin_system_hosts_rule_set(false));
    return;
  }
  // First conversion of the top-level fields, which are copied and left in place. The system hosts
  // set starts enabled only if hosts were on and included the system file.
  if (sets.empty()) {
    sets.push_back(builtin_dns_rule_set(settings.rules, settings.rules_enabled));
    sets.push_back(builtin_system_hosts_rule_set(settings.hosts.enabled && settings.hosts.include_system));
    if (!settings.hosts.entries.empty())
      sets.push_back({.id = "migrated-hosts",
                      .name = "自定义 Hosts",
                      .kind = DnsRuleSetKind::Hosts,
                      .builtin = false,
                      .read_only = false,
                      .enabled = settings.hosts.enabled,
                      .hosts = settings.hosts.entries});
  }
  // Inserted disabled, so restoring a missing set does not change which rules are in force.
  if (!find_by_id(sets, "builtin-dns"))
    sets.insert(sets.begin(), builtin_dns_rule_set(builtin_rules(), false));
  // The step above leaves at least one set, so this one goes to index 1, right behind the first.
  if (!find_by_id(sets, "system-hosts"))
    sets.insert(sets.begin() + std::min<std::size_t>(1, sets.size()), builtin_system_hosts_rule_set(false));
  // Looked up only after the insertions, which may move the elements of the vector. The set's
  // rules and enabled flag are left alone, so edits by the user survive.
  auto* dns = find_by_id(sets, "builtin-dns");
  dns->name = "内置 DNS 规则";
  dns->kind = DnsRuleSetKind::Dns;
  dns->builtin = true;
  dns->read_only = false;
  dns->hosts.clear();
  // Rebuilt whole, which drops entries stored in it; only the enabled flag carries over.
  auto* hosts = find_by_id(sets, "system-hosts");
  *hosts = builtin_system_hosts_rule_set(hosts->enabled);
}

void reset_builtin_dns_rules(DnsSettings& settings) { reset_builtin_dns_rules(settings, load_builtin_dns_rules()); }

void reset_builtin_dns_rules(DnsSettings& settings, std::vector<DnsRule> builtin_rules) {
  auto* existing = find_by_id(settings.rule_sets, "builtin-dns");
  // Built before the assignment below because it reads the old enabled flag. An existing set is
  // replaced in place and so keeps its position.
  auto fresh = builtin_dns_rule_set(std::move(builtin_rules), existing ? existing->enabled : true);
  if (existing)
    *existing = std::move(fresh);
  else
    settings.rule_sets.insert(settings.rule_sets.begin(), std::move(fresh));
}

std::filesystem::path system_hosts_path() { return "/etc/hosts"; }

std::vector<HostsPair> parse_hosts_text(std::string_view text) {
  std::vector<HostsPair> pairs;
  for_each_line(text, [&](std::string_view line) {
    // Without "#", find returns npos and the whole line stays.
    line = line.substr(0, line.find('#'));
    const auto words = split_words(trim_unicode_space(line));
    if (words.size() < 2 || !is_ip_literal(words[0])) return;
    for (std::size_t i = 1; i < words.size(); ++i) pairs.emplace_back(ascii_lower(words[i]), std::string(words[0]));
  });
  return pairs;
}

std::vector<HostsPair> read_hosts_file(const std::filesystem::path& path) {
  auto text = read_file_limited(path, k_max_list_bytes);
  if (!text) return {};
  return parse_hosts_text(to_valid_utf8(*text));
}

std::vector<HostsPair> read_system_hosts_file() { return read_hosts_file(system_hosts_path()); }

std::vector<HostsEntry> system_hosts_to_entries(const std::vector<HostsPair>& pairs, std::size_t first) {
  std::vector<HostsEntry> entries;
  entries.reserve(pairs.size());
  for (const auto& [name, addr] : pairs)
    entries.push_back({.id = "system-" + std::to_string(first++), .enabled = true, .domain = name, .addr = addr});
  return entries;
}

HostsConfig effective_hosts_config(const DnsSettings& settings, const std::filesystem::path& hosts_file) {
  if (settings.rule_sets.empty()) return settings.hosts;
  HostsConfig out;
  for (const auto& set : settings.rule_sets) {
    if (!set.enabled || set.kind != DnsRuleSetKind::Hosts) continue;
    // The id decides here, so entries stored in this set itself are not used.
    if (set.id == "system-hosts") {
      auto entries = system_hosts_to_entries(read_hosts_file(hosts_file), 0);
      out.entries.insert(out.entries.end(), entries.begin(), entries.end());
    } else {
      out.entries.insert(out.entries.end(), set.hosts.begin(), set.hosts.end());
    }
  }
  // Derived from the entries alone; entries that are themselves disabled count as well.
  out.enabled = !out.entries.empty();
  // The file's entries are already merged in above, so the result must not ask for them a second
  // time.
  out.include_system = false;
  return out;
}

std::vector<DnsRule> collect_rule_set_dns_rules(const std::vector<DnsRuleSet>& sets) {
  std::vector<DnsRule> rules;
  for (const auto& set : sets)
    if (set.enabled && set.kind == DnsRuleSetKind::Dns)
      rules.insert(rules.end(), set.dns_rules.begin(), set.dns_rules.end());
  return rules;
}

std::vector<DnsRule> effective_dns_rules(const DnsSettings& settings) {
  // Once there are sets, `rules_enabled` is no longer consulted: if all of them are disabled, the
  // result is empty.
  if (!settings.rule_sets.empty()) return collect_rule_set_dns_rules(settings.rule_sets);
  if (settings.rules_enabled) return settings.rules;
  return {};
}

std::string_view dns_final_role(const DnsSettings& settings) {
  // The comparison copy is local, but the results are literals, so the returned view stays valid.
  const auto role = ascii_lower(trim_unicode_space(settings.dns_final));
  if (role == "cn" || role == "domestic") return "domestic";
  if (role == "local") return "local";
  return "remote";
}

void dedupe_remote_dns(DnsSettings& settings) {
  std::vector<std::string> kept;
  for (const auto& entry : settings.remote_dns) {
    // Counts kept entries, so blanks and repeats do not use up the limit.
    if (kept.size() == 8) break;
    const auto trimmed = trim_unicode_space(entry);
    // Compares exactly, letter case included: " a", "a" and "" leave one "a", at the place of the
    // first.
    if (trimmed.empty() || std::find(kept.begin(), kept.end(), trimmed) != kept.end()) continue;
    // Copies the text, since `trimmed` points into the list that is replaced below.
    kept.emplace_back(trimmed);
  }
  settings.remote_dns = std::move(kept);
}

}  // namespace brevanto
