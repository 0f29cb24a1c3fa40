#include "domain/rule_effect.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/unicode_space.hpp"

namespace brevanto {

bool rule_yields_match_value(const Rule& rule) {
  if (!rule.enabled || rule.type == RuleType::Geoip) return false;
  auto payload = trim_unicode_space(rule.payload);
  if (payload.empty()) return false;
  if (rule.type == RuleType::Domain || rule.type == RuleType::DomainSuffix) {
    // The builders convert what remains to its IDNA ASCII form and keep the
    // text itself when that fails; a conversion that succeeds never gives an
    // empty name, so only the stripping can leave nothing.
    const auto rest = payload.find_first_not_of(".*");
    return rest != std::string_view::npos;
  }
  return true;
}

bool rule_set_is_empty(const RuleSet& set) {
  if (!set.remote) return std::none_of(set.rules.begin(), set.rules.end(), rule_yields_match_value);
  if (!set.remote->local_path) return true;
  const auto path = trim_unicode_space(*set.remote->local_path);
  if (path.empty()) return true;
  std::error_code ec;
  return !std::filesystem::is_regular_file(std::filesystem::path(std::string(path)), ec);
}

}  // namespace brevanto
