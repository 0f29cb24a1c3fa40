// Which core can run the entries of a subscription: the text is parsed as an
// import parses it, and every node is put to each core's check.
#pragma once
#include <expected>
#include <string_view>

#include "domain/app_error.hpp"
#include "domain/core_support.hpp"
#include "domain/parse_result.hpp"

namespace brevanto::subscription {

// The report of a parse: per core the nodes it runs and, in node order, those
// it refuses with the core's reason.
SubscriptionCoreSupport core_support_of(const ParsedSubscription& parsed);

// The report of a subscription text, or the parse's own failure.
std::expected<SubscriptionCoreSupport, AppError> compute_core_support(std::string_view text);

}  // namespace brevanto::subscription
