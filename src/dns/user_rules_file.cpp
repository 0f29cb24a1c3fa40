/*
 * Renders the enabled DNS rules as plain text, one per line, and keeps a file on disk in step with
 * them. export_user_dns_rules makes the folder, asks render_user_dns_rules for the text and then
 * replaces or removes the file. Rendering touches no disk, and its empty result is the sole sign
 * that the file should go.
 */
#include "dns/user_rules_file.hpp"

#include <system_error>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto::dns {
namespace {

std::string_view matcher_word(DomainMatcher matcher) {
  switch (matcher) {
    case DomainMatcher::Domain:
      return "DOMAIN";
    case DomainMatcher::DomainSuffix:
      return "DOMAIN-SUFFIX";
    case DomainMatcher::DomainKeyword:
      return "DOMAIN-KEYWORD";
  }
  // Reached only by a value that matches none of the cases.
  return "DOMAIN-SUFFIX";
}

std::string_view action_word(DnsAction action) {
  switch (action) {
    case DnsAction::Local:
      return "LOCAL";
    case DnsAction::Domestic:
      return "DOMESTIC";
    case DnsAction::Remote:
      return "REMOTE";
    case DnsAction::Block:
      return "BLOCK";
  }
  return "LOCAL";
}

// A payload as one line can hold it: whatever ends a line becomes a space,
// so a crafted payload cannot start a rule line of its own.
std::string one_line(std::string_view payload) { return std::string(trim_unicode_space(one_line_text(payload))); }

}  // namespace

std::filesystem::path user_dns_rules_path(const std::filesystem::path& data_dir) {
  return data_dir / "data" / "dns" / "user-dns-rules.list";
}

std::optional<std::string> render_user_dns_rules(std::span<const DnsRule> rules) {
  std::string lines;
  for (const auto& rule : rules) {
    if (!rule.enabled) continue;
    // Blankness is judged after cleaning: a payload of line breaks alone turns into spaces, is
    // trimmed to nothing and gets no line.
    const auto payload = one_line(rule.payload);
    if (payload.empty()) continue;
    // A suffix rule for example.com with the remote action gives
    // "DOMAIN-SUFFIX,example.com,REMOTE".
    lines.append(matcher_word(rule.matcher)).append(",").append(payload).append(",");
    lines.append(action_word(rule.action)).append("\n");
  }
  // Tested before the header is added, so a file with a header and no rules is not produced.
  if (lines.empty()) return std::nullopt;
  return "# name: user-dns-rules\n"
         "# User DNS rules (exported from DNS settings).\n"
         "# Format: MATCHER,payload,ACTION  (ACTION: LOCAL | DOMESTIC | REMOTE)\n"
         "\n" +
         lines;
}

std::expected<void, AppError> export_user_dns_rules(const std::filesystem::path& data_dir,
                                                    std::span<const DnsRule> rules) {
  const auto path = user_dns_rules_path(data_dir);
  // This runs before the rules are looked at, so a folder that cannot be made is an error even
  // when there is nothing to write.
  if (auto made = create_private_dirs(path.parent_path()); !made)
    return std::unexpected(AppError::storage("create dns export dir " + path.parent_path().string() + ": " + made.error()));
  const auto text = render_user_dns_rules(rules);
  if (!text) {
    // The overload with an error code does not throw on a file system error, and a file that is
    // already absent is a normal case here.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return {};
  }
  if (auto written = write_file_atomic(path, *text); !written)
    return std::unexpected(AppError::storage("write " + path.string() + ": " + written.error()));
  return {};
}

}  // namespace brevanto::dns
