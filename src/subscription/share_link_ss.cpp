// Shadowsocks links, cut by hand rather than by the URL reader: the user part
// may be Base64, and so may the whole body. Both the SIP002 form
// ("ss://userinfo@host:port/?plugin=…#name") and the legacy whole-body Base64
// form are read.
#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/base64.hpp"
#include "subscription/plugin_opts.hpp"
#include "subscription/share_link_readers.hpp"
#include "subscription/share_uri.hpp"

namespace brevanto::subscription::links {
namespace {

std::string utf8_error(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) break;
    i += len;
  }
  return fmt::format("invalid utf-8 sequence at byte {}", i);
}

std::expected<std::string, std::string> decode_base64_text(std::string_view text) {
  auto decoded = decode_base64_lenient(text);
  if (!decoded) return std::unexpected(decoded.error());
  if (!is_valid_utf8(*decoded)) return std::unexpected(utf8_error(*decoded));
  return decoded;
}

// The SIP002 "plugin" parameter: "name;opt=value;…". A node that drops its
// plugin would import fine and never connect, so the plugin is kept or the link
// refused.
std::expected<void, std::string> read_plugin(std::string_view query, proto::Shadowsocks& config) {
  const auto params = query_map(query);
  const auto* value = query_get(params, "plugin");
  if (value == nullptr || trim_unicode_space(*value).empty()) return {};
  const auto semi = value->find(';');
  std::string name(trim_unicode_space(std::string_view(*value).substr(0, semi)));
  std::optional<std::string> opts;
  if (semi != std::string::npos) opts = value->substr(semi + 1);
  if (name.empty()) return std::unexpected("ss: plugin without a name");
  // Both names stand for the simple-obfs client, which the cores know as "obfs-local".
  if (name == "obfs" || name == "simple-obfs") name = "obfs-local";
  if (name == "shadow-tls") {
    auto shadow_tls = parse_shadow_tls_plugin_opts(opts);
    if (!shadow_tls) return std::unexpected(shadow_tls.error());
    config.shadow_tls = std::move(*shadow_tls);
    config.plugin = std::move(name);
    return {};
  }
  config.plugin = std::move(name);
  config.plugin_opts = std::move(opts);
  return {};
}

}  // namespace

Result read_shadowsocks(std::string_view text, ProxyNode& node) {
  if (!text.starts_with("ss://") && !text.starts_with("SS://")) return std::unexpected("not ss uri");
  std::string_view body = text.substr(5);
  std::optional<std::string> name;
  if (const auto hash = body.find('#'); hash != std::string_view::npos) {
    name = percent_decode_text(body.substr(hash + 1));
    body = body.substr(0, hash);
  }
  std::string_view main = body;
  std::string_view query;
  if (const auto question = body.find('?'); question != std::string_view::npos) {
    main = body.substr(0, question);
    query = body.substr(question + 1);
  }

  std::string user_info;
  std::string host_part;
  if (const auto at = main.rfind('@'); at != std::string_view::npos) {
    const auto raw_user = main.substr(0, at);
    host_part = std::string(main.substr(at + 1));
    // SIP002 puts a "/" between the port and the query.
    if (host_part.ends_with('/')) host_part.pop_back();
    if (raw_user.find(':') != std::string_view::npos) {
      user_info = std::string(raw_user);
    } else {
      auto decoded = decode_base64_text(raw_user);
      // Some generators percent-encode the Base64 padding ("%3D").
      if (!decoded && raw_user.find('%') != std::string_view::npos) {
        if (auto unescaped = decode_base64_text(percent_decode_text(raw_user))) decoded = std::move(unescaped);
      }
      if (!decoded) return std::unexpected(decoded.error());
      user_info = std::move(*decoded);
    }
  } else {
    auto decoded = decode_base64_text(main);
    if (!decoded) return std::unexpected(decoded.error());
    const auto at_decoded = decoded->rfind('@');
    if (at_decoded == std::string::npos) return std::unexpected("ss: missing @");
    user_info = decoded->substr(0, at_decoded);
    host_part = decoded->substr(at_decoded + 1);
  }

  const auto colon = user_info.find(':');
  if (colon == std::string::npos) return std::unexpected("ss: missing method:password");
  auto host_port = split_ss_host_port(host_part);
  if (!host_port) return std::unexpected(host_port.error());

  proto::Shadowsocks config{.method = percent_decode_text(std::string_view(user_info).substr(0, colon)),
                            .password = percent_decode_text(std::string_view(user_info).substr(colon + 1))};
  if (auto plugin = read_plugin(query, config); !plugin) return std::unexpected(plugin.error());

  node.name = name ? std::move(*name) : default_link_name("ss", host_port->host, host_port->port);
  node.protocol = Protocol::Shadowsocks;
  node.server = std::move(host_port->host);
  node.port = host_port->port;
  node.udp = true;
  node.config = std::move(config);
  node.source = "ss";
  return {};
}

}  // namespace brevanto::subscription::links
