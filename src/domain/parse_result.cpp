/*
 * Maps subscription formats to their names and back through one table indexed by the enumerator's
 * number.
 */
#include "domain/parse_result.hpp"

#include <array>

#include "domain/enum_names.hpp"

namespace brevanto {
namespace {

// The order must match the declaration order of SubscriptionFormat: UriList is 1 and so finds
// "uri_list".
constexpr std::array<std::string_view, k_subscription_format_count> k_format_names = {
    "clash_yaml", "uri_list", "base64_uri_list", "singbox_json", "manual",
};

}  // namespace

std::string_view subscription_format_name(SubscriptionFormat format) {
  return k_format_names[static_cast<std::size_t>(format)];
}

std::optional<SubscriptionFormat> subscription_format_from_name(std::string_view name) {
  return value_named<SubscriptionFormat>(k_format_names, name);
}

}  // namespace brevanto
