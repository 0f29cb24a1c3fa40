/*
 * Exports a rule set as a text file of comma-separated rule lines and removes that file again.
 * Writing creates the folder, renders the whole text in memory and passes it to the atomic file
 * write. Writing and removal derive the path from the set id through the same function, so they
 * agree on the file.
 */
#include "rules/rule_export.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto::rules {
namespace {

std::string_view type_text(RuleType type) {
  switch (type) {
    case RuleType::Domain: return "DOMAIN";
    case RuleType::DomainSuffix: return "DOMAIN-SUFFIX";
    case RuleType::DomainKeyword: return "DOMAIN-KEYWORD";
    case RuleType::IpCidr: return "IP-CIDR";
    case RuleType::Process: return "PROCESS-NAME";
    case RuleType::Geoip: break;
  }
  return "GEOIP";
}

// Node, Smart and Chain have no word of their own here and go out as PROXY, so the file does not
// tell them apart.
std::string_view target_text(RuleTarget target) {
  switch (target) {
    case RuleTarget::Direct: return "DIRECT";
    case RuleTarget::Block: return "REJECT";
    case RuleTarget::Proxy:
    case RuleTarget::Node:
    case RuleTarget::Smart:
    case RuleTarget::Chain: break;
  }
  return "PROXY";
}

// Whatever ends a line for some reader (a line feed, NEL, U+2028) inside a
// stored name or payload would otherwise start a line of its own in the
// file, and a stray rule line is worse than a blank.
void append_printable(std::string& out, std::string_view text) { out += one_line_text(text); }

}  // namespace

// Appends to `out` one "_" for a whole UTF-8 character, not for each byte: "é-1" becomes "_-1".
// The minimum step of 1 keeps the loop moving whatever length is reported.
void map_file_stem_chars(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back('_');
    i += std::max<std::size_t>(1, utf8_sequence_length(text, i));
  }
}

// Dots and slashes are replaced as well, so the id "../x" gives "___x.list" within the rules
// folder.
std::filesystem::path rule_set_file_path(const std::filesystem::path& data_dir, std::string_view set_id) {
  std::string name;
  map_file_stem_chars(set_id, name);
  name += ".list";
  return data_dir / "data" / "rules" / name;
}

std::string render_rule_set_text(std::string_view name, const std::vector<Rule>& rules) {
  std::string out = "# name: ";
  append_printable(out, name);
  out += "\n# format: clash/shadowrocket DOMAIN-SUFFIX,host,DIRECT\n\n";
  std::vector<const Rule*> exported;
  for (const auto& rule : rules)
    if (rule.type != RuleType::Geoip) exported.push_back(&rule);
  // Sorts pointers, leaving the caller's list as it is; rules with equal `ord` keep their stored
  // order.
  std::stable_sort(exported.begin(), exported.end(), [](const Rule* a, const Rule* b) { return a->ord < b->ord; });
  for (const Rule* rule : exported) {
    // A disabled rule stays readable as a comment line, such as "# disabled:
    // DOMAIN,example.com,DIRECT".
    if (!rule->enabled) out += "# disabled: ";
    out += type_text(rule->type);
    out += ',';
    append_printable(out, trim_unicode_space(rule->payload));
    out += ',';
    out += target_text(rule->target);
    if (rule->enabled && rule->type == RuleType::IpCidr) out += ",no-resolve";
    out += '\n';
  }
  return out;
}

std::expected<void, AppError> write_rule_set_file(const std::filesystem::path& data_dir, const RuleSet& set) {
  const auto dir = data_dir / "data" / "rules";
  if (auto made = create_private_dirs(dir); !made)
    return std::unexpected(AppError::storage("create rules export dir " + dir.string() + ": " + made.error()));
  const auto path = rule_set_file_path(data_dir, set.id);
  const auto text = render_rule_set_text(set.name, set.rules);
  if (auto written = write_file_atomic(path, text); !written)
    return std::unexpected(AppError::storage("write " + path.string() + ": " + written.error()));
  return {};
}

void remove_rule_set_file(const std::filesystem::path& data_dir, std::string_view set_id) {
  std::error_code ignored;
  // The error code overload does not throw on a file system error, and the result is dropped: a
  // missing file and a failed removal look the same to the caller.
  std::filesystem::remove(rule_set_file_path(data_dir, set_id), ignored);
}

// A failed write ends as a line on stderr and does not reach the caller; use write_rule_set_file()
// where the outcome matters.
void sync_rule_set_copy(const std::filesystem::path& data_dir, const RuleSet& set) {
  if (auto written = write_rule_set_file(data_dir, set); !written) {
    std::fprintf(stderr, "[brevanto] dump rule files %s: %s\n", set.id.c_str(), written.error().message().c_str());
  }
}

}  // namespace brevanto::rules
