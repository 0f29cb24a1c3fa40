// The node form and nodes, both ways: what the user typed becomes one
// ProxyNode with the protocol's defaults (or the first problem found), and a
// stored node becomes the form the editor shows. Pure.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/node.hpp"
#include "domain/node_draft.hpp"
#include "domain/parse_result.hpp"

namespace brevanto::subscription {

// A list typed as text: split at ",", ";" and line feeds, pieces trimmed,
// empty ones dropped.
std::vector<std::string> split_list_text(std::string_view text);

// Whether nodes of the protocol carry TLS settings from the form.
bool form_takes_tls(Protocol protocol);

// Texts count as given only when not blank, and are used trimmed. The name is
// the form's, else `fallback_name`, else "{protocol}-{server}-{port}". Failures:
// "unsupported protocol: {}", "server is required", "port is required",
// "missing {field}" and the protocol's own texts. The node's source is
// "manual" and its id is assigned.
std::expected<ProxyNode, std::string> draft_to_node(const ManualNodeDraft& draft,
                                                    std::optional<std::string_view> fallback_name);

// draft_to_node as an import (format manual). An unknown protocol fails with
// UnsupportedProxyType carrying the form's protocol, anything else with
// InvalidProxyEntry carrying the form's name (or "node") and the reason.
std::expected<ParsedSubscription, AppError> node_from_form(const ManualNodeDraft& draft,
                                                           std::optional<std::string_view> name);

// The form of a stored node, for the editor: every setting the form has a
// field for (lists joined by ","); what it has none for is not carried. A
// Shadowsocks node's shadow-tls options show as plugin "shadow-tls" with their
// option text, which draft_to_node reads back.
ManualNodeDraft node_to_draft(const ProxyNode& node);

}  // namespace brevanto::subscription
