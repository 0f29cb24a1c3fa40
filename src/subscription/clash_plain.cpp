// Clash SOCKS5, HTTP, SSH, WireGuard, MASQUE and Tor entries.
#include "subscription/clash_readers.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription::clash {
namespace {

using Failure = std::unexpected<std::string>;

// The value of the first of `keys` that is present, usable or not.
const yaml::Value* first_present(const yaml::Value& entry, Keys keys) {
  // The search ends at the first key that exists, so an unusable value there hides a usable one
  // under a later key. With `ip` holding a mapping and `local-address` a text, the mapping is
  // returned and the text is not looked at.
  for (const auto key : keys)
    if (const auto* value = entry.find(key)) return value;
  return nullptr;
}

// Null and non-sequence values both give the empty list, so the result of first_present can be
// passed in unchecked.
std::vector<std::string> sequence_texts(const yaml::Value* value) {
  if (value == nullptr || value->as_sequence() == nullptr) return {};
  return collect_yaml_scalar_texts(*value->as_sequence());
}

}  // namespace

std::string wireguard_address_with_prefix(std::string_view address) {
  if (address.find('/') != std::string_view::npos) return std::string(address);
  return std::string(address) + (address.find(':') != std::string_view::npos ? "/128" : "/32");
}

// The range is tested before the narrowing cast, since 300 would otherwise wrap to 44. Elements
// that do not fit are dropped rather than clamped: [1, 300, 3] gives two bytes, 1 and 3.
std::vector<std::uint8_t> yaml_reserved_bytes(const yaml::Sequence& items) {
  std::vector<std::uint8_t> bytes;
  for (const auto& item : items)
    if (const auto* u = item.as_uint(); u != nullptr && *u <= 255) bytes.push_back(static_cast<std::uint8_t>(*u));
  return bytes;
}

// Neither credential is required, so this reader has no failure of its own.
ReadResult read_socks5(const yaml::Value& entry) {
  proto::Socks5 config{.username = yaml_get_string(entry, {"username", "user"}),
                       .password = yaml_get_string(entry, {"password"})};
  return EntrySettings{.config = std::move(config), .tls = read_clash_tls(entry, false)};
}

// The type has to be handed in because it decides the TLS default; the comparison ignores case, so
// "HTTPS" and "https" act alike.
ReadResult read_http(const yaml::Value& entry, std::string_view type) {
  proto::Http config{.username = yaml_get_string(entry, {"username", "user"}),
                     .password = yaml_get_string(entry, {"password"}),
                     .path = yaml_get_string(entry, {"path"})};
  return EntrySettings{.config = std::move(config),
                       .tls = read_clash_tls(entry, equals_ignore_ascii_case(type, "https"))};
}

// Password and private key may both be present, and then both are kept. A missing user becomes
// "root".
ReadResult read_ssh(const yaml::Value& entry) {
  proto::Ssh config{.user = yaml_get_string(entry, {"user", "username"}).value_or("root"),
                    .password = yaml_get_string(entry, {"password"}),
                    .private_key = yaml_get_string(entry, {"private-key", "private_key"})};
  // Runs before the passphrase is read: a passphrase on its own is no credential.
  if (!config.password && !config.private_key) return Failure("ssh: missing password or private key");
  config.private_key_passphrase = yaml_get_string(entry, {"private-key-passphrase", "private_key_passphrase"});
  config.host_key = sequence_texts(first_present(entry, {"host-key", "host_key"}));
  return EntrySettings{.config = std::move(config)};
}

// Needs a private key, a peer public key and at least one local address, tested in that order, so
// the reason names the first one missing.
ReadResult read_wireguard(const yaml::Value& entry) {
  auto private_key = yaml_get_string(entry, {"private-key", "private_key"});
  if (!private_key) return Failure("wireguard: missing private key");
  auto peer_public_key = yaml_get_string(entry, {"public-key", "peer-public-key", "peer_public_key"});
  if (!peer_public_key) return Failure("wireguard: missing peer public key");

  std::vector<std::string> addresses;
  // The address may be a list or a single text; both end in one vector so that the prefix step
  // below treats them alike.
  if (const auto* listed = first_present(entry, {"ip", "local-address", "local_address"})) {
    if (listed->as_sequence() != nullptr) {
      addresses = collect_yaml_scalar_texts(*listed->as_sequence());
    } else if (auto text = yaml_scalar_to_string(*listed)) {
      addresses.push_back(std::move(*text));
    }
  }
  for (auto& address : addresses) address = wireguard_address_with_prefix(address);
  if (auto ipv6 = yaml_get_string(entry, {"ipv6"})) addresses.push_back(wireguard_address_with_prefix(*ipv6));
  // Tested only after both sources are read, so an entry with nothing but `ipv6` is accepted.
  if (addresses.empty()) return Failure("wireguard: missing local address");

  // `mtu` goes through yaml_get_mbps, so a change to how that helper reads rates also changes
  // which MTU values are accepted.
  proto::WireGuard config{.local_address = std::move(addresses),
                          .private_key = std::move(*private_key),
                          .peer_public_key = std::move(*peer_public_key),
                          .pre_shared_key = yaml_get_string(entry, {"pre-shared-key", "pre_shared_key"}),
                          .mtu = yaml_get_mbps(entry, {"mtu"})};
  // When `reserved` is missing or is no sequence, the field keeps its default and the entry is
  // still used.
  if (const auto* reserved = entry.find("reserved"); reserved != nullptr && reserved->as_sequence() != nullptr)
    config.reserved = yaml_reserved_bytes(*reserved->as_sequence());
  return EntrySettings{.config = std::move(config)};
}

ReadResult read_masque(const yaml::Value& entry) {
  auto private_key = yaml_get_string(entry, {"private-key", "private_key"});
  if (!private_key) return Failure("masque: missing private-key");
  auto public_key = yaml_get_string(entry, {"public-key", "public_key"});
  if (!public_key) return Failure("masque: missing public-key");
  proto::Masque config{
      .private_key = std::move(*private_key),
      .public_key = std::move(*public_key),
      .ip = yaml_get_string(entry, {"ip"}),
      .ipv6 = yaml_get_string(entry, {"ipv6"}),
      .mtu = yaml_get_mbps(entry, {"mtu"}),
      .congestion_controller = yaml_get_string(entry, {"congestion-controller", "congestion_control"})};
  // An unknown network does not fail the entry; the field just stays unset. The comparison is in
  // lower case but the text is stored as written, so "H2" is accepted and kept as "H2".
  if (auto network = yaml_get_string(entry, {"network"})) {
    const auto lower = ascii_lower(*network);
    if (lower == "h2" || lower == "quic" || lower == "h3-l4proxy" || lower == "h3_l4proxy")
      config.network = std::move(*network);
  }
  // Built here without read_clash_tls, so a `tls` key in the entry has no effect and TLS is on in
  // every case. When no certificate key is present `insecure` stays unset, which is not the same
  // as false.
  TlsConfig tls{.enabled = true,
                .server_name = yaml_get_string(entry, {"sni", "servername", "server-name"}),
                .insecure = yaml_get_bool(entry, {"skip-cert-verify", "skip_cert_verify", "insecure"})};
  return EntrySettings{.config = std::move(config), .tls = std::move(tls)};
}

// The program a Tor node starts, its arguments and its data folder name
// things on this machine, so they never come from imported text: the node
// form is where the user sets them.
ReadResult read_tor(const yaml::Value&) { return EntrySettings{.config = proto::Tor{}}; }

}  // namespace brevanto::subscription::clash
