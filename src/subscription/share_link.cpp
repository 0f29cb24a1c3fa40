/*
 * Reads one share link into a node by looking its scheme up in a table of reader functions, and
 * holds the steps those readers share. A reader parses the URL, takes its secrets and options, and
 * ends with the common node filling; a reader that supports TLS sets it on the node afterwards.
 * Errors travel back as texts, and a successful read may carry a note.
 */
#include "subscription/share_link.hpp"

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/share_link_readers.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace links {

// Moves the name and host out of `parts`, but leaves its URL and query usable. The node's id and
// TLS are not touched here.
void fill_node(ProxyNode& node, Protocol protocol, std::string source, std::optional<bool> udp, LinkUrlParts& parts,
               ProtocolConfig config) {
  node.name = std::move(parts.name);
  node.protocol = protocol;
  node.server = std::move(parts.host);
  node.port = parts.port;
  node.udp = udp;
  node.config = std::move(config);
  node.source = std::move(source);
}

std::expected<LinkUrl, std::string> read_url(std::string_view text, std::string_view label) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(fmt::format("{} url: {}", label, url.error()));
  return url;
}

std::expected<SecretLink, std::string> read_secret_link(std::string_view text, std::string_view label,
                                                        std::string_view what) {
  auto url = read_url(text, label);
  if (!url) return std::unexpected(url.error());
  // The user part is not read again: the secret takes it.
  auto secret = percent_decode_owned(std::move(url->username));
  // The secret is checked before host and port, so a link lacking all of them reports the secret.
  if (secret.empty()) return std::unexpected(fmt::format("{}: missing {}", label, what));
  // No default port is passed, so a link without a port fails; the label also begins the default
  // name.
  auto parts = link_url_parts(std::move(*url), label, std::nullopt, label);
  if (!parts) return std::unexpected(parts.error());
  return SecretLink{.secret = std::move(secret), .parts = std::move(*parts)};
}

}  // namespace links

std::expected<LinkNote, std::string> read_share_link(std::string_view input, ProxyNode& node) {
  using namespace links;
  const auto text = trim_unicode_space(input);
  // Every message may quote the link; nothing that is not UTF-8 may reach a node
  // or a skip reason.
  if (!is_valid_utf8(text)) return std::unexpected("invalid utf-8 in share link");
  // Without a ":" the whole text becomes the scheme, so "abc" fails as "unsupported uri scheme:
  // abc". The lowered copy serves the lookup; the reader gets the trimmed link as written.
  const auto scheme = ascii_lower(text.substr(0, text.find(':')));

  struct Reader {
    std::string_view scheme;
    Result (*read)(std::string_view, ProxyNode&);
  };
  static constexpr Reader k_readers[] = {
      {"ss", read_shadowsocks},      {"vmess", read_vmess},         {"vless", read_vless}, {"trojan", read_trojan},
      {"hy2", read_hysteria2},       {"hysteria2", read_hysteria2}, {"hy", read_hysteria}, {"hysteria", read_hysteria},
      {"tuic", read_tuic},           {"anytls", read_anytls},       {"snell", read_snell}, {"naive", read_naive},
      {"naive+https", read_naive},   {"naive+quic", read_naive},    {"socks", read_socks}, {"socks5", read_socks},
      {"http", read_http},           {"https", read_http},          {"ssh", read_ssh},     {"tor", read_tor},
      {"shadowtls", read_shadowtls},
  };
  for (const auto& reader : k_readers)
    if (reader.scheme == scheme) return reader.read(text, node);
  return std::unexpected("unsupported uri scheme: " + scheme);
}

std::expected<ProxyNode, std::string> parse_share_link(std::string_view text) {
  // One object on every path, so the node is built where it is returned.
  std::expected<ProxyNode, std::string> result;
  // A default-constructed expected holds a value, so `*result` is valid to fill. On failure the
  // assignment discards the partly filled node.
  if (auto read = read_share_link(text, *result); !read) result = std::unexpected(std::move(read.error()));
  return result;
}

}  // namespace brevanto::subscription
