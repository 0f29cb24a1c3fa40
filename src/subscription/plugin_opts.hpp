// Shadowsocks plugin option texts: "key=value" pieces joined by ";", as the
// cores take them. Inside a key or a value, ";", "=" and "\" are written with a
// "\" before them, so that any password survives being written and read back.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/node.hpp"

namespace brevanto::subscription {

// "\" before every ";", "=" and "\".
std::string escape_plugin_opt_value(std::string_view text);

// The shadow-tls options of a Shadowsocks node from its option text ("host=…;
// password=…;version=…;fingerprint=…"; version 3 when not given). Messages:
// "ss: shadow-tls missing plugin_opts (host/password)" (no text), "ss:
// shadow-tls plugin_opts must be k=v pairs", "ss: shadow-tls invalid version
// {}", "ss: shadow-tls version must be 1, 2, or 3 (got {})", "ss: shadow-tls
// missing host", "ss: shadow-tls missing password". An empty host or password
// counts as given; an empty fingerprint as absent.
std::expected<ShadowTlsOpts, std::string> parse_shadow_tls_plugin_opts(std::optional<std::string_view> opts);

// The option text of shadow-tls options, the reverse of the reader above:
// "host={};password={};version={}" and ";fingerprint={}" when one is set.
std::string shadow_tls_plugin_opts_text(const ShadowTlsOpts& opts);

}  // namespace brevanto::subscription
