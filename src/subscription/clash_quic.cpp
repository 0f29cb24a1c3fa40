// Clash Hysteria, Hysteria2, TUIC, AnyTLS, Snell, Naive and ShadowTLS entries.
#include "subscription/clash_readers.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription::clash {
namespace {

using Failure = std::unexpected<std::string>;

// A text, else the given key of the `obfs-opts` mapping.
std::optional<std::string> text_or_obfs_opt(const yaml::Value& entry, Keys keys, std::string_view opt_key) {
  // The entry's own key wins, and the mapping is consulted only when that gives no text. The
  // option's name differs by protocol: Hysteria2 looks for "type" in the mapping, Snell for
  // "mode".
  if (auto text = yaml_get_string(entry, keys)) return text;
  if (const auto* opts = yaml_get_mapping(entry, {"obfs-opts", "obfs_opts"})) return yaml_get_string(*opts, {opt_key});
  return std::nullopt;
}

// QUIC protocols cannot run without TLS, whatever `tls` says.
TlsConfig forced_tls(const yaml::Value& entry, Keys server_name_keys) {
  // read_clash_tls can return nothing, and then an empty configuration takes its place. The flag
  // must therefore be set afterwards, and anything still wanted from the entry has to be read
  // again.
  auto tls = read_clash_tls(entry, true).value_or(TlsConfig{});
  tls.enabled = true;
  // Recovers the server name after such an empty start: `tls: false` beside an `sni` still yields
  // enabled TLS with that name. A name already found is not replaced.
  if (!tls.server_name) tls.server_name = yaml_get_string(entry, server_name_keys);
  return tls;
}

}  // namespace

ReadResult read_hysteria2(const yaml::Value& entry) {
  auto password = yaml_get_string(entry, {"password", "auth"});
  if (!password) return Failure("hysteria2: missing password");
  proto::Hysteria2 config{.password = std::move(*password),
                          .up_mbps = yaml_get_mbps(entry, {"up", "up-mbps", "up_mbps"}),
                          .down_mbps = yaml_get_mbps(entry, {"down", "down-mbps", "down_mbps"}),
                          .obfs = text_or_obfs_opt(entry, {"obfs"}, "type"),
                          .obfs_password = text_or_obfs_opt(entry, {"obfs-password", "obfs_password"}, "password")};
  return EntrySettings{.config = std::move(config), .tls = forced_tls(entry, {"sni", "servername"})};
}

// A missing `uuid` skips the entry, while a missing password is stored as empty text.
ReadResult read_tuic(const yaml::Value& entry) {
  auto uuid = yaml_get_string(entry, {"uuid"});
  if (!uuid) return Failure("tuic: missing uuid");
  proto::Tuic config{
      .uuid = std::move(*uuid),
      .password = yaml_get_string(entry, {"password"}).value_or(""),
      .congestion_control =
          yaml_get_string(entry, {"congestion-controller", "congestion_controller", "congestion-control"}),
      .udp_relay_mode = yaml_get_string(entry, {"udp-relay-mode", "udp_relay_mode"}),
      .zero_rtt_handshake =
          yaml_get_bool(entry, {"reduce-rtt", "zero-rtt-handshake", "zero_rtt_handshake"}).value_or(false)};
  auto tls = forced_tls(entry, {"sni", "servername"});
  // Fills the list when forced_tls returned none, which includes the case where it started from an
  // empty configuration. A list already read is kept.
  if (!tls.alpn) tls.alpn = yaml_get_string_list(entry, "alpn");
  return EntrySettings{.config = std::move(config), .tls = std::move(tls)};
}

// The two keys carry the secret in different forms, so the key that supplied it must be
// remembered. `auth-str` wins when both are present.
ReadResult read_hysteria(const yaml::Value& entry) {
  proto::Hysteria config;
  if (auto auth = yaml_get_string(entry, {"auth-str", "auth_str"})) {
    config.auth = std::move(*auth);
  } else if (auto encoded = yaml_get_string(entry, {"auth"})) {
    config.auth = std::move(*encoded);
    // The text is stored still encoded; this flag is what tells a user of the record to decode it.
    // Setting `auth` without it would pass the Base64 text off as the secret itself.
    config.auth_base64 = true;
  } else {
    return Failure("hysteria: missing auth/auth-str");
  }
  config.up_mbps = yaml_get_mbps(entry, {"up", "up-mbps", "up_mbps"});
  config.down_mbps = yaml_get_mbps(entry, {"down", "down-mbps", "down_mbps"});
  config.obfs = yaml_get_string(entry, {"obfs"});
  return EntrySettings{.config = std::move(config), .tls = read_clash_tls(entry, true)};
}

// `uuid` is accepted as another name for the password, read only when `password` gives no text.
ReadResult read_anytls(const yaml::Value& entry) {
  auto password = yaml_get_string(entry, {"password", "uuid"});
  if (!password) return Failure("anytls: missing password");
  auto tls = forced_tls(entry, {"sni", "servername", "server-name"});
  // Repeats the lookup because forced_tls restores only the server name after an empty start. The
  // test is for presence, not truth: an explicit false that was already read is left alone.
  if (!tls.insecure) tls.insecure = yaml_get_bool(entry, {"skip-cert-verify", "skip_cert_verify", "insecure"});
  return EntrySettings{.config = proto::AnyTls{.password = std::move(*password)}, .tls = std::move(tls)};
}

ReadResult read_snell(const yaml::Value& entry) {
  auto psk = yaml_get_string(entry, {"psk", "password"});
  if (!psk) return Failure("snell: missing psk");
  // The record holds a byte: a version that does not fit is no version at all.
  const auto version = yaml_get_port(entry, {"version"});
  proto::Snell config{.psk = std::move(*psk),
                      .version = version && *version <= 255 ? static_cast<std::uint8_t>(*version) : std::uint8_t{4},
                      .userkey = yaml_get_string(entry, {"userkey", "user-key", "user_key"}),
                      .reuse = yaml_get_bool(entry, {"reuse"}),
                      .obfs_mode = text_or_obfs_opt(entry, {"obfs"}, "mode"),
                      .obfs_host = text_or_obfs_opt(entry, {"obfs-host", "obfs_host", "host"}, "host")};
  // This is the entry's own `mode`, separate from the `mode` inside `obfs-opts` that fills
  // `obfs_mode`. Matching ignores case, the spelling is stored as written, and an unknown mode
  // leaves the field as it was.
  if (auto mode = yaml_get_string(entry, {"mode"})) {
    const auto lower = ascii_lower(*mode);
    if (lower == "default" || lower == "unshaped" || lower == "unsafe-raw" || lower == "unsafe_raw")
      config.mode = std::move(*mode);
  }
  return EntrySettings{.config = std::move(config)};
}

// Both credentials are mandatory here, unlike in read_socks5 and read_http, which accept an entry
// without them.
ReadResult read_naive(const yaml::Value& entry) {
  auto username = yaml_get_string(entry, {"username", "user"});
  if (!username) return Failure("naive: missing username");
  auto password = yaml_get_string(entry, {"password"});
  if (!password) return Failure("naive: missing password");
  proto::Naive config{.username = std::move(*username),
                      .password = std::move(*password),
                      .quic = yaml_get_bool(entry, {"quic"}).value_or(false)};
  return EntrySettings{.config = std::move(config), .tls = read_clash_tls(entry, true)};
}

// A missing version means 1, whereas the shadow-tls plugin of a Shadowsocks entry defaults to 3.
// The password is optional for each version.
ReadResult read_shadowtls(const yaml::Value& entry) {
  const std::uint16_t version = yaml_get_port(entry, {"version"}).value_or(1);
  // Must stay ahead of the cast to a byte: 257 would narrow to 1 and look valid.
  if (version < 1 || version > 3) return Failure("shadowtls: version must be 1, 2, or 3");
  proto::ShadowTls config{.version = static_cast<std::uint8_t>(version),
                          .password = yaml_get_string(entry, {"password"})};
  return EntrySettings{.config = std::move(config), .tls = read_clash_tls(entry, true)};
}

}  // namespace brevanto::subscription::clash
