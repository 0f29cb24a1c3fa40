// The user DNS rules file, data/dns/user-dns-rules.list: a plain-text export of
// the DNS rules in force, rewritten after every DNS settings change for the
// user and other tools. The program never reads it back.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "domain/app_error.hpp"
#include "domain/dns.hpp"

namespace brevanto::dns {

std::filesystem::path user_dns_rules_path(const std::filesystem::path& data_dir);

// The file's text: three header lines, a blank line, then one
// "MATCHER,payload,ACTION" line per enabled rule with a non-blank payload.
// None when no rule qualifies.
std::optional<std::string> render_user_dns_rules(std::span<const DnsRule> rules);

// Writes the file (through a ".tmp" sibling), or deletes it when no rule
// qualifies. Errors are Storage: "create dns export dir …" or "write …".
std::expected<void, AppError> export_user_dns_rules(const std::filesystem::path& data_dir,
                                                    std::span<const DnsRule> rules);

}  // namespace brevanto::dns
