// Texts made fit for a log line: subscription URLs carry access tokens and
// the cores' stream URLs carry the controller secret, so a URL's user
// information, query and fragment, and any "token=" value, are masked.
#pragma once
#include <string>
#include <string_view>

namespace brevanto {

// Every "scheme://…" run keeps its scheme, host and path; its user
// information, query and fragment become "***". A "token=" value (any case)
// becomes "***" wherever it stands.
std::string redact_secrets(std::string_view text);

}  // namespace brevanto
