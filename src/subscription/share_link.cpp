#include "subscription/share_link.hpp"

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/share_link_readers.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace links {

ProxyNode make_node(Protocol protocol, std::string source, std::optional<bool> udp, LinkUrlParts& parts,
                    ProtocolConfig config) {
  ProxyNode node;
  node.name = std::move(parts.name);
  node.protocol = protocol;
  node.server = std::move(parts.host);
  node.port = parts.port;
  node.udp = udp;
  node.config = std::move(config);
  node.source = std::move(source);
  return node;
}

std::expected<LinkUrl, std::string> read_url(std::string_view text, std::string_view label) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(fmt::format("{} url: {}", label, url.error()));
  return url;
}

}  // namespace links

std::expected<ProxyNode, std::string> parse_share_link(std::string_view input) {
  using namespace links;
  const auto text = trim_unicode_space(input);
  // Every message may quote the link; nothing that is not UTF-8 may reach a node
  // or a skip reason.
  if (!is_valid_utf8(text)) return std::unexpected("invalid utf-8 in share link");
  const auto scheme = ascii_lower(text.substr(0, text.find(':')));

  struct Reader {
    std::string_view scheme;
    Result (*read)(std::string_view);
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
    if (reader.scheme == scheme) return reader.read(text);
  return std::unexpected("unsupported uri scheme: " + scheme);
}

}  // namespace brevanto::subscription
