// Hysteria, Hysteria 2, TUIC, AnyTLS, Snell and Naive links: authority-form
// links whose options are flat query keys and that carry no stream transport.
#include "subscription/share_link_readers.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription::links {

Result read_hysteria(std::string_view text, ProxyNode& node) {
  auto parts = parse_link_url(text, "hysteria", 443);
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;
  // Only the user name position is read as the secret; the query keys are a fallback for when it
  // is empty.
  std::string auth = percent_decode_text(parts->url.username);
  if (auth.empty()) auth = query_first(query, {"auth", "auth_str"}).value_or(std::string());
  if (auth.empty()) return std::unexpected("hysteria: missing auth");

  proto::Hysteria config{.auth = std::move(auth), .auth_base64 = false};
  // The order of the keys is their priority: the first one present is used even if a later one is
  // present too.
  config.up_mbps = query_u32_any(query, "upmbps", "up_mbps", "up");
  config.down_mbps = query_u32_any(query, "downmbps", "down_mbps", "down");
  config.obfs = query_first(query, {"obfs"});
  auto tls = share_link_tls_options(query, true);
  // Keeps the scheme the link was parsed with, so "hy" and "hysteria" links differ in their
  // source.
  std::string source = parts->url.scheme;
  fill_node(node, Protocol::Hysteria, std::move(source), true, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

Result read_hysteria2(std::string_view text, ProxyNode& node) {
  // "hy2" and "hysteria2" read alike: the URL's scheme is not used past here.
  auto url = read_url(text, "hysteria2");
  if (!url) return std::unexpected(url.error());
  // Servers with userpass authentication expect "user:pass" as one string, so
  // the whole user part is the password.
  std::string password = std::move(url->username);
  // Joined before decoding, so "user:p%40ss" becomes "user:p@ss". A password that is present but
  // empty still adds the colon, giving "user:".
  if (url->password) password.append(":").append(*url->password);
  password = percent_decode_owned(std::move(password));
  if (password.empty()) return std::unexpected("hysteria2: missing password");
  // The URL is given away here, so the user part had to be taken first. Messages say "hysteria2"
  // while default names begin with "hy2".
  auto parts = link_url_parts(std::move(*url), "hysteria2", 443, "hy2");
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;

  // TLS is always on for this protocol, and a "tls" key in the query is not consulted.
  TlsConfig tls{.enabled = true};
  tls.server_name = query_first(query, {"sni"});
  tls.insecure = query_flag(query, {"insecure"});
  // Without the key the list keeps its default; with it, blank pieces are dropped, so "h3, ,h2"
  // gives "h3" and "h2".
  if (const auto* alpn = query_get(query, "alpn")) tls.alpn = split_comma_list(*alpn);
  proto::Hysteria2 config{.password = std::move(password)};
  // The short key comes first here, whereas the Hysteria reader asks for it last.
  config.up_mbps = query_u32_any(query, "up", "upmbps", "up_mbps");
  config.down_mbps = query_u32_any(query, "down", "downmbps", "down_mbps");
  config.obfs = query_first(query, {"obfs"});
  config.obfs_password = query_first(query, {"obfs-password", "obfs_password"});

  fill_node(node, Protocol::Hysteria2, "hysteria2", true, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

Result read_tuic(std::string_view text, ProxyNode& node) {
  auto url = read_url(text, "tuic");
  if (!url) return std::unexpected(url.error());
  // The user part is not read again: the uuid and password take it.
  auto uuid = percent_decode_owned(std::move(url->username));
  // A missing password becomes an empty string and is accepted; only the uuid is required.
  auto password = url->password ? percent_decode_owned(std::move(*url->password)) : std::string();
  if (uuid.empty()) return std::unexpected("tuic: missing uuid");
  auto parts = link_url_parts(std::move(*url), "tuic", 443, "tuic");
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;

  TlsConfig tls{.enabled = true};
  tls.server_name = query_first(query, {"sni", "peer"});
  // The first key present decides, even when its value is not a true flag:
  // "allow_insecure=0&insecure=1" gives false.
  tls.insecure = query_flag(query, {"allow_insecure", "insecure"});
  if (const auto* alpn = query_get(query, "alpn")) tls.alpn = split_comma_list(*alpn);
  proto::Tuic config{.uuid = std::move(uuid), .password = std::move(password)};
  config.congestion_control = query_first(query, {"congestion_control", "congestion-controller"});
  config.udp_relay_mode = query_first(query, {"udp_relay_mode"});
  // The field is a plain bool, so an absent key has to be settled as false here.
  config.zero_rtt_handshake = query_flag(query, {"reduce_rtt"}).value_or(false);

  fill_node(node, Protocol::Tuic, "tuic", true, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

Result read_anytls(std::string_view text, ProxyNode& node) {
  // The shared secret reader sets no default port, so unlike the Hysteria and TUIC links this one
  // must name its port.
  auto link = read_secret_link(text, "anytls", "password");
  if (!link) return std::unexpected(link.error());
  const auto& query = link->parts.query;

  TlsConfig tls{.enabled = true};
  // Accepts "True" or "TRUE" as well, which the TUIC and Hysteria 2 readers do not.
  tls.insecure = query_flag(query, {"insecure", "allowInsecure"}, true);
  tls.server_name = query_first(query, {"sni", "peer", "servername"});
  if (const auto* alpn = query_get(query, "alpn")) tls.alpn = split_comma_list(*alpn);
  // A fingerprint name that is not known leaves the field empty rather than failing the link.
  if (const auto* fp = query_get(query, "fp")) tls.utls_fingerprint = normalize_utls_fingerprint(*fp);

  // The secret is moved out of `link` in the same call that takes its parts; they are separate
  // members, so neither disturbs the other.
  fill_node(node, Protocol::AnyTls, "anytls", std::nullopt, link->parts,
                        proto::AnyTls{.password = std::move(link->secret)});
  node.tls = std::move(tls);
  return {};
}

Result read_snell(std::string_view text, ProxyNode& node) {
  auto link = read_secret_link(text, "snell", "psk");
  if (!link) return std::unexpected(link.error());
  const auto& query = link->parts.query;

  proto::Snell config{.psk = std::move(link->secret)};
  const auto version = query_first(query, {"version"});
  // A missing or unreadable version becomes 4. The limit of 255 passed to the parser fits the
  // eight-bit field.
  config.version = static_cast<std::uint8_t>(version ? parse_decimal(*version, 255).value_or(4) : 4);
  // An empty value counts as absent here, so "userkey=&user-key=k" gives "k".
  config.userkey = query_first_non_empty(query, {"userkey", "user-key"});
  config.reuse = query_flag(query, {"reuse"}, true);
  config.obfs_mode = query_first(query, {"obfs", "obfs-mode", "obfs_mode"});
  config.obfs_host = query_first(query, {"obfs-host", "obfs_host", "host"});
  // The lowered copy is only for comparing: a recognised mode is stored as the link spells it, and
  // any other value is ignored without an error.
  if (const auto* mode = query_get(query, "mode")) {
    const auto lower = ascii_lower(*mode);
    if (lower == "default" || lower == "unshaped" || lower == "unsafe-raw" || lower == "unsafe_raw")
      config.mode = *mode;
  }
  fill_node(node, Protocol::Snell, "snell", std::nullopt, link->parts, std::move(config));
  return {};
}

Result read_naive(std::string_view text, ProxyNode& node) {
  // Declared outside the block because `text` becomes a view into it and is parsed afterwards.
  std::string rewritten;
  const bool quic_scheme = text.starts_with("naive+quic://");
  if (quic_scheme || text.starts_with("naive+https://")) {
    rewritten = "naive" + std::string(text.substr(text.find(':')));
    text = rewritten;
  }
  auto parts = parse_link_url(text, "naive", 443);
  if (!parts) return std::unexpected(parts.error());
  const auto& query = parts->query;
  auto username = percent_decode_text(parts->url.username);
  auto password = parts->url.password ? percent_decode_text(*parts->url.password) : std::string();
  // Both halves are required, so an empty password fails just like a missing one.
  if (username.empty() || password.empty()) return std::unexpected("naive: missing username/password");

  proto::Naive config{.username = std::move(username), .password = std::move(password)};
  // The scheme has the last word: "quic=false" does not turn QUIC off for a "naive+quic" link.
  config.quic = quic_scheme || query_flag(query, {"quic"}).value_or(false);
  auto tls = share_link_tls_options(query, true);
  // Taken from the parsed text, so a link with a rewritten scheme has the source "naive".
  std::string source = parts->url.scheme;
  fill_node(node, Protocol::Naive, std::move(source), true, *parts, std::move(config));
  node.tls = std::move(tls);
  return {};
}

}  // namespace brevanto::subscription::links
