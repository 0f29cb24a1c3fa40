// Share links: one node per link ("vless://…", "ss://…", "hy2://…" and the
// rest). Text in, node out; no I/O. The node's id is left empty for the caller.
#pragma once
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "domain/node.hpp"

namespace brevanto::subscription {

// The link, trimmed, read by the reader of its scheme (compared in ASCII lower
// case). Failures are short texts that name the scheme and the fault, e.g.
// "unsupported uri scheme: wireguard", "vless: missing uuid", "trojan url: …".
// A link that is not valid UTF-8 fails with "invalid utf-8 in share link".
std::expected<ProxyNode, std::string> parse_share_link(std::string_view text);

// What the import report says of a link that was read otherwise than it is
// written (a TCP header no core sends, read as plain TCP); none for most.
using LinkNote = std::optional<std::string>;

// The same reading into `node`, which must be default-constructed, for
// callers that keep nodes in a list of their own: the node is built in its
// place, and the link's note comes back. On failure `node` holds a part of
// the link and is to be dropped.
std::expected<LinkNote, std::string> read_share_link(std::string_view text, ProxyNode& node);

}  // namespace brevanto::subscription
