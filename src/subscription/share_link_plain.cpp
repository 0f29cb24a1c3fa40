// SOCKS, HTTP, SSH, Tor and ShadowTLS links.
#include "subscription/share_link_readers.hpp"

namespace brevanto::subscription::links {
namespace {

// An empty user part counts as absent, which lets callers fall back to a query key or a default.
std::optional<std::string> decoded_username(const LinkUrl& url) {
  if (url.username.empty()) return std::nullopt;
  return percent_decode_text(url.username);
}

// Unlike the user name, a password that is present but empty stays present.
std::optional<std::string> decoded_password(const LinkUrl& url) {
  if (!url.password) return std::nullopt;
  return percent_decode_text(*url.password);
}

}  // namespace

// The port is required. Both "socks" and "socks5" links end with the source "socks5", and UDP
// support is left undecided.
Result read_socks(std::string_view text, ProxyNode& node) {
  auto url = read_url(text, "socks");
  if (!url) return std::unexpected(url.error());
  auto parts = link_url_parts(std::move(*url), "socks", std::nullopt, "socks");
  if (!parts) return std::unexpected(parts.error());
  proto::Socks5 config{.username = decoded_username(parts->url), .password = decoded_password(parts->url)};
  fill_node(node, Protocol::Socks5, "socks5", std::nullopt, *parts, std::move(config));
  return {};
}

Result read_http(std::string_view text, ProxyNode& node) {
  auto parts = parse_link_url(text, "http", std::nullopt);
  if (!parts) return std::unexpected(parts.error());
  proto::Http config{.username = decoded_username(parts->url),
                     .password = decoded_password(parts->url),
                     .path = query_first(parts->query, {"path"})};
  // The scheme only sets the default: an "https" link has TLS unless its query has a "tls" key,
  // which then decides, so "tls=0" turns it off.
  auto tls = share_link_tls_options(parts->query, parts->url.scheme == "https");
  std::string source = parts->url.scheme;
  fill_node(node, Protocol::Http, std::move(source), false, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

Result read_ssh(std::string_view text, ProxyNode& node) {
  auto parts = parse_link_url(text, "ssh", 22);
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;
  // A link without a user name logs in as "root".
  proto::Ssh config{.user = decoded_username(parts->url).value_or("root")};
  config.password = decoded_password(parts->url);
  // The password in the user part wins over the query's. A private key alone is also enough, so
  // the check comes after both have been looked up.
  if (!config.password) config.password = query_first(query, {"password"});
  config.private_key = query_first(query, {"private_key", "private-key"});
  if (!config.password && !config.private_key) return std::unexpected("ssh: missing password or private key");
  config.private_key_passphrase = query_first(query, {"private_key_passphrase"});
  fill_node(node, Protocol::Ssh, "ssh", false, *parts, std::move(config));
  return {};
}

// The program and its arguments that a Tor node names run on this machine, so
// they are never taken from a link: the user sets them in the node form.
Result read_tor(std::string_view text, ProxyNode& node) {
  auto parts = parse_link_url(text, "tor", 1);
  if (!parts) return std::unexpected(parts.error());
  fill_node(node, Protocol::Tor, "tor", false, *parts, proto::Tor{});
  // These must follow fill_node, which writes the link's own host and port.
  node.server = "localhost";
  node.port = 0;
  return {};
}

Result read_shadowtls(std::string_view text, ProxyNode& node) {
  auto parts = parse_link_url(text, "shadowtls", 443);
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;
  proto::ShadowTls config;
  // The password is taken from the user name position, then from the query; a link with neither is
  // still accepted.
  config.password = decoded_username(parts->url);
  if (!config.password) config.password = query_first(query, {"password"});
  std::uint32_t version = 3;
  // A missing or unreadable version means 3, while a readable one outside 1 to 3, such as 4, is
  // refused below. That check also makes the narrowing to eight bits lossless.
  if (const auto* text_version = query_get(query, "version")) version = parse_decimal(*text_version, 255).value_or(3);
  if (version < 1 || version > 3) return std::unexpected("shadowtls: version must be 1, 2, or 3");
  config.version = static_cast<std::uint8_t>(version);
  // TLS is on unless the "tls" key says otherwise.
  auto tls = share_link_tls_options(query, true);
  fill_node(node, Protocol::ShadowTls, "shadowtls", false, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

}  // namespace brevanto::subscription::links
