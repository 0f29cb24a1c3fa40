// Texts made fit for a log line: subscription URLs carry access tokens and
// the cores' stream URLs carry the controller secret, so a URL's user
// information, query and fragment, and the value of any "token", "secret",
// "Authorization", "password", "uuid", "psk", "private_key" or "auth" key,
// are masked.
#pragma once
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brevanto {

// Every "scheme://…" run keeps its scheme, host and path; its user
// information, query and fragment become "***". The value after one of the
// keys above (any case, then ":" or "=", quotes allowed) becomes "***"
// wherever it stands; a scheme word such as "Bearer" stays.
std::string redact_secrets(std::string_view text);

// One URL as redact_secrets shows it: "https://***@host:8443/api/v1?***#***",
// "https://[2001:db8::5]/sub?***". A text without "://" keeps what stands
// before its query and fragment.
std::string redact_url(std::string_view url);

// `text` with every occurrence of each of `values` (secrets the program
// itself made and handed on) as "***", whatever stands before it. Values
// shorter than k_shortest_masked_value are left alone: masking every "ab"
// would ruin the text and such a value guards nothing. Stretches where
// values overlap or touch become one "***". For many texts over the same
// values, build a CredentialMask once instead.
inline constexpr std::size_t k_shortest_masked_value = 6;
std::string mask_known_values(std::string_view text, std::span<const std::string> values);

// `text` with every share link of a proxy node ("vmess://…", "ss://…",
// "trojan://…" and the other node schemes, any case) as its scheme and
// "***": such a link's body is the node's credentials, in plain text or in
// Base64, and its name.
std::string mask_share_links(std::string_view text);

// What of a subscription URL may be its access token, for a mask of bare
// occurrences: its user information, and each path segment and query value
// that holds a digit or is 16 bytes long or longer, as written and
// percent-decoded. Words of a path ("api", "subscribe", "clash") are left.
std::vector<std::string> url_token_values(std::string_view url);

}  // namespace brevanto
