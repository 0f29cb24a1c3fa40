// The two shapes in which the UI shows a subscription: the list row with a
// short description of the source, and the editor's detail record. Both only
// read the stored record and never fail.
#pragma once
#include <string>

#include "domain/subscription.hpp"

namespace brevanto::subscription {

// The row's short text for a source: a URL as scheme, host and path; a file
// by its name; pasted text by its first line; a single node by scheme, host
// and port; a custom configuration by its core. Credentials never show: user
// information is dropped, and a link whose body is Base64 shows the node's
// server and port instead of the body.
std::string source_display(const SubscriptionSource& source);

SubscriptionSummary subscription_source_summary(const Subscription& subscription);

// `node` is left empty for the caller to fill.
SubscriptionDetail subscription_view(const Subscription& subscription);

}  // namespace brevanto::subscription
