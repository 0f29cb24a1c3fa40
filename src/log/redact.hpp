// Texts made fit for a log line: subscription URLs carry access tokens and
// the cores' stream URLs carry the controller secret, so a URL's user
// information, query and fragment, and the value of any "token", "secret",
// "Authorization", "password", "uuid", "psk", "private_key" or "auth" key,
// are masked.
#pragma once
#include <span>
#include <string>
#include <string_view>

namespace brevanto {

// Every "scheme://…" run keeps its scheme, host and path; its user
// information, query and fragment become "***". The value after one of the
// keys above (any case, then ":" or "=", quotes allowed) becomes "***"
// wherever it stands; a scheme word such as "Bearer" stays.
std::string redact_secrets(std::string_view text);

// `text` with every occurrence of each of `values` (secrets the program
// itself made and handed on) as "***", whatever stands before it. Values
// shorter than k_shortest_masked_value are left alone: masking every "ab"
// would ruin the text and such a value guards nothing. Stretches where
// values overlap or touch become one "***". For many texts over the same
// values, build a CredentialMask once instead.
inline constexpr std::size_t k_shortest_masked_value = 6;
std::string mask_known_values(std::string_view text, std::span<const std::string> values);

}  // namespace brevanto
