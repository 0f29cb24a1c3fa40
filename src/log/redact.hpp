// Texts made fit for a log line: subscription URLs carry access tokens and
// the cores' stream URLs carry the controller secret, so a URL's user
// information, query and fragment, and the value of any "token", "secret"
// or "Authorization" key, are masked.
#pragma once
#include <string>
#include <string_view>

namespace brevanto {

// Every "scheme://…" run keeps its scheme, host and path; its user
// information, query and fragment become "***". The value after "token",
// "secret" or "Authorization" (any case, then ":" or "=", quotes allowed)
// becomes "***" wherever it stands; a scheme word such as "Bearer" stays.
std::string redact_secrets(std::string_view text);

}  // namespace brevanto
