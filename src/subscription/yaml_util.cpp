/*
 * Turns loosely written YAML settings into typed values. The string, boolean, port and rate
 * getters each hand first_accepted a small reader for one value, and it decides which key wins;
 * the mapping and list getters do their own lookup. read_clash_tls is built from these getters and
 * so inherits their rules on what counts as absent. Nothing here keeps state between calls, and
 * parse_protocol_name works on a bare name without any YAML.
 */
#include "subscription/yaml_util.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "subscription/query.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace {

// Tries `read` on the value of each key in turn.
template <class Read>
auto first_accepted(const yaml::Value& map, Keys keys, Read read) -> decltype(read(map)) {
  // A key whose value is refused does not end the search; the next key still gets its turn. The
  // test below asks whether the optional holds something, not what it holds, so an accepted
  // `false` or port 0 is returned and not passed over.
  for (const auto key : keys) {
    const auto* value = map.find(key);
    if (value == nullptr) continue;
    if (auto accepted = read(*value)) return accepted;
  }
  return std::nullopt;
}

std::optional<double> parse_float(std::string_view text) {
  // std::from_chars takes no leading "+", so it is removed here. The second check keeps "+-1" from
  // then being read as -1.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (end != text.data() + text.size() || text.empty()) return std::nullopt;
  // On this error from_chars leaves `d` unchanged, so the sign has to come from the text. "1e999"
  // becomes infinity, which mbps_with_unit later clamps.
  if (ec == std::errc::result_out_of_range) return text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
  if (ec != std::errc()) return std::nullopt;
  return d;
}

std::optional<std::uint32_t> mbps_with_unit(std::string_view text) {
  // Case matters: a capital "B" means bytes and multiplies by 8. For "10 MBps" the unit and the
  // "M" are cut off, "10 " is trimmed, and 10 * 1 * 8 gives 80.
  const bool bytes = text.ends_with("Bps");
  if (!bytes && !text.ends_with("bps")) return std::nullopt;
  auto number = text.substr(0, text.size() - 3);
  double factor = 1;
  if (!number.empty()) {
    switch (number.back()) {
      case 'K':
        factor = 0.001;
        number.remove_suffix(1);
        break;
      case 'M':
        factor = 1;
        number.remove_suffix(1);
        break;
      case 'G':
        factor = 1000;
        number.remove_suffix(1);
        break;
      case 'T':
        factor = 1000000;
        number.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  const auto value = parse_float(trim_unicode_space(number));
  if (!value) return std::nullopt;
  double rate = *value * factor * (bytes ? 8 : 1);
  // from_chars also reads "nan", which compares false with both bounds and would pass through the
  // clamp. Both steps must come before the cast, since converting a double outside the target's
  // range is undefined. "5000 Tbps" is 5000000000 and ends at 4294967295.
  if (std::isnan(rate)) rate = 0;
  rate = std::clamp(rate, 0.0, 4294967295.0);
  const auto whole = static_cast<std::uint32_t>(rate);
  // Rates are cut, not rounded, so "500 Kbps" is 0.5, then 0, and is raised to 1. Negative rates,
  // clamped to 0, end at 1 too.
  return whole == 0 ? 1 : whole;
}

}  // namespace

std::optional<std::string> yaml_scalar_to_string(const yaml::Value& value) {
  if (const auto* b = value.as_bool()) return *b ? "true" : "false";
  if (const auto* u = value.as_uint()) return fmt::format("{}", *u);
  if (const auto* i = value.as_int()) return fmt::format("{}", *i);
  if (const auto* d = value.as_float()) {
    // NaN and infinity are handled first because to_chars would write them without YAML's leading
    // dot. The shortest form of a double needs at most 24 characters, so the buffer is large
    // enough.
    if (std::isnan(*d)) return ".nan";
    if (std::isinf(*d)) return *d > 0 ? ".inf" : "-.inf";
    char buffer[32];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, *d);
    return std::string(buffer, end);
  }
  if (const auto* s = value.as_string()) return *s;
  return std::nullopt;
}

const yaml::Value* yaml_get_mapping(const yaml::Value& map, Keys keys) {
  for (const auto key : keys) {
    const auto* value = map.find(key);
    // The pointer returned is to the value inside the tags, so callers can look up keys in it
    // directly. It points into the caller's tree and must not outlive it.
    if (value != nullptr && value->untagged().as_mapping() != nullptr) return &value->untagged();
  }
  return nullptr;
}

std::optional<std::string> yaml_get_string(const yaml::Value& map, Keys keys) {
  return first_accepted(map, keys, [](const yaml::Value& value) -> std::optional<std::string> {
    auto text = yaml_scalar_to_string(value);
    // An empty text counts as absent, so `sni: ""` beside `servername: a.example` yields
    // "a.example".
    if (text && text->empty()) return std::nullopt;
    return text;
  });
}

std::vector<std::string> collect_yaml_scalar_texts(const yaml::Sequence& items) {
  std::vector<std::string> texts;
  texts.reserve(items.size());
  // Skipped items leave no gap, so positions in the result need not match those in the sequence:
  // [a, {b: 1}, 3] gives "a" and "3".
  for (const auto& item : items)
    if (auto text = yaml_scalar_to_string(item)) texts.push_back(std::move(*text));
  return texts;
}

std::optional<std::vector<std::string>> yaml_get_string_list(const yaml::Value& map, std::string_view key) {
  const auto* value = map.find(key);
  if (value == nullptr) return std::nullopt;
  std::vector<std::string> texts;
  if (const auto* items = value->as_sequence()) {
    texts = collect_yaml_scalar_texts(*items);
  } else if (auto text = yaml_scalar_to_string(*value)) {
    texts = split_comma_list(*text);
  }
  if (texts.empty()) return std::nullopt;
  return texts;
}

std::optional<bool> yaml_get_bool(const yaml::Value& map, Keys keys) {
  return first_accepted(map, keys, [](const yaml::Value& tagged) -> std::optional<bool> {
    const auto& value = tagged.untagged();
    if (const auto* b = value.as_bool()) return *b;
    if (const auto* u = value.as_uint()) return *u != 0;
    // The unsigned test above has to come first, since it is what makes 0 false. A number reaching
    // this line, such as -1, is true without its value being read.
    if (value.as_int() != nullptr) return true;
    if (const auto* s = value.as_string()) {
      const auto lower = ascii_lower(*s);
      if (lower == "true" || lower == "yes" || lower == "1") return true;
      if (lower == "false" || lower == "no" || lower == "0") return false;
    }
    return std::nullopt;
  });
}

std::optional<std::uint16_t> yaml_get_port(const yaml::Value& map, Keys keys) {
  return first_accepted(map, keys, [](const yaml::Value& tagged) -> std::optional<std::uint16_t> {
    const auto& value = tagged.untagged();
    // The range check guards the cast, which would turn 70000 into 4464. A number that is too
    // large matches neither branch, so the next key is tried.
    if (const auto* u = value.as_uint(); u != nullptr && *u <= 65535) return static_cast<std::uint16_t>(*u);
    if (const auto* s = value.as_string())
      if (auto port = parse_decimal(*s, 65535)) return static_cast<std::uint16_t>(*port);
    return std::nullopt;
  });
}

std::optional<std::uint32_t> yaml_get_mbps(const yaml::Value& map, Keys keys) {
  return first_accepted(map, keys, [](const yaml::Value& tagged) -> std::optional<std::uint32_t> {
    const auto& value = tagged.untagged();
    if (const auto* u = value.as_uint(); u != nullptr && *u <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(*u);
    const auto* s = value.as_string();
    if (s == nullptr) return std::nullopt;
    const auto text = trim_unicode_space(*s);
    // Plain digits go first because mbps_with_unit refuses a text without a unit. This also lets
    // "0" stay 0, while "0 Mbps" becomes 1.
    if (auto plain = parse_decimal(text, 0xFFFFFFFFu)) return plain;
    return mbps_with_unit(text);
  });
}

std::optional<TlsConfig> read_clash_tls(const yaml::Value& entry, bool tls_on_by_default) {
  const auto tls = yaml_get_bool(entry, {"tls"});
  const auto server_name = yaml_get_string(entry, {"sni", "servername", "server-name"});
  const auto* reality = yaml_get_mapping(entry, {"reality-opts", "reality_opts"});
  // Three outcomes are kept apart: nothing when the entry says nothing about TLS, a default
  // TlsConfig when TLS is turned off, and an enabled one otherwise. A server name or a reality
  // mapping alone is enough to enable it.
  if (!tls && !tls_on_by_default && !server_name && reality == nullptr) return std::nullopt;
  // This matches only an explicit false; an absent `tls` compares unequal and goes on. An explicit
  // false overrides `tls_on_by_default` and drops the server name, but a reality mapping outweighs
  // it.
  if (tls == false && reality == nullptr) return TlsConfig{};

  TlsConfig config{.enabled = true};
  config.server_name = server_name;
  config.insecure = yaml_get_bool(entry, {"skip-cert-verify", "skip_cert_verify", "insecure"});
  auto fingerprint = yaml_get_string(entry, {"client-fingerprint", "client_fingerprint"});
  if (!fingerprint) fingerprint = yaml_get_string(entry, {"fingerprint"});
  if (fingerprint) config.utls_fingerprint = normalize_utls_fingerprint(*fingerprint);
  config.alpn = yaml_get_string_list(entry, "alpn");
  if (reality != nullptr) {
    config.reality_public_key = yaml_get_string(*reality, {"public-key", "public_key"});
    config.reality_short_id = yaml_get_string(*reality, {"short-id", "short_id"});
  }
  return config;
}

std::optional<Protocol> parse_protocol_name(std::string_view name) {
  struct Entry {
    std::string_view name;
    Protocol protocol;
  };
  // Names here must be in lower case, because the input is folded before the comparison and a
  // capital would never match. "HY2" becomes "hy2" and gives Hysteria2. "https" gives the same
  // Protocol::Http as "http", so a caller that needs the difference must look at the name itself.
  static constexpr Entry k_names[] = {
      {"ss", Protocol::Shadowsocks},      {"shadowsocks", Protocol::Shadowsocks},
      {"vmess", Protocol::Vmess},         {"vless", Protocol::Vless},
      {"trojan", Protocol::Trojan},       {"hy2", Protocol::Hysteria2},
      {"hysteria2", Protocol::Hysteria2}, {"tuic", Protocol::Tuic},
      {"socks", Protocol::Socks5},        {"socks5", Protocol::Socks5},
      {"http", Protocol::Http},           {"https", Protocol::Http},
      {"hy", Protocol::Hysteria},         {"hysteria", Protocol::Hysteria},
      {"shadowtls", Protocol::ShadowTls}, {"ssh", Protocol::Ssh},
      {"naive", Protocol::Naive},         {"tor", Protocol::Tor},
      {"wg", Protocol::WireGuard},        {"wireguard", Protocol::WireGuard},
      {"anytls", Protocol::AnyTls},       {"snell", Protocol::Snell},
      {"masque", Protocol::Masque},
  };
  const auto lower = ascii_lower(name);
  for (const auto& entry : k_names)
    if (entry.name == lower) return entry.protocol;
  return std::nullopt;
}

}  // namespace brevanto::subscription
