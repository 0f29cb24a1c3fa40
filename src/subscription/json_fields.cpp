/*
 * Turns loosely written sing-box JSON values into typed values, and builds a node's TLS and
 * transport records from them. The json_first_* readers share one walk over the candidate keys,
 * first_usable, and differ in the lambda that judges and converts a single value. An empty
 * optional from that lambda means "try the next key", so an unusable value is passed over without
 * an error. read_singbox_tls and read_singbox_transport are built on these readers, and the latter
 * can also fail, on a transport type it does not know.
 */
#include "subscription/json_fields.hpp"

#include <nlohmann/json.hpp>

#include <limits>

#include "subscription/node_form.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace {

// Answers null for a non-object as well as for a missing key, so callers need not test first. The
// pointer leads into `object` and is good only while that document lives unchanged.
const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The order of `keys` decides, not the order in the document: a port read with keys server_port
// and port from {"port": 443, "server_port": "x"} refuses "x" and answers 443. The test is on the
// optional itself, so a value of false or 0 counts as found and ends the walk.
template <class Read>
auto first_usable(const json::Value& object, JsonKeys keys, Read read) -> decltype(read(object)) {
  for (const auto key : keys) {
    const auto* value = member(object, key);
    if (value == nullptr) continue;
    if (auto usable = read(*value)) return usable;
  }
  return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The value of a run of digits, or nothing past `max`.
std::optional<std::uint64_t> digits_value(std::string_view digits, std::uint64_t max) {
  std::uint64_t value = 0;
  for (char c : digits) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after every digit keeps the product far below 64 bits for the limits used here,
    // however long the text is: with max 65535, "65536" goes 6, 65, 655, 6553, 65536 and stops.
    if (value > max) return std::nullopt;
  }
  return value;
}

}  // namespace

std::optional<std::string> json_scalar_text(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // dump() writes the number 443 as "443"; a string must not come this way, since dump() would put
  // quotes round it.
  if (value.is_number()) return value.dump();
  return std::nullopt;
}

std::optional<std::string> json_first_text(const json::Value& object, JsonKeys keys) {
  return first_usable(object, keys, [](const json::Value& value) -> std::optional<std::string> {
    auto text = json_scalar_text(value);
    if (text && text->empty()) return std::nullopt;
    return text;
  });
}

std::optional<std::uint16_t> json_first_u16(const json::Value& object, JsonKeys keys) {
  return first_usable(object, keys, [](const json::Value& value) -> std::optional<std::uint16_t> {
    // nlohmann stores a parsed non-negative integer as unsigned, so -1 and 443.0 both fail this
    // test and, being no strings, are refused below.
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n <= 65535) return static_cast<std::uint16_t>(n);
      return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    // The whole text must be digits here, unlike in json_first_u32: "+443" is 443, but "443/tcp"
    // makes the key count as missing.
    for (char c : text)
      if (!is_digit(c)) return std::nullopt;
    const auto n = digits_value(text, 65535);
    if (!n) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
  });
}

std::optional<std::uint32_t> json_first_u32(const json::Value& object, JsonKeys keys) {
  return first_usable(object, keys, [](const json::Value& value) -> std::optional<std::uint32_t> {
    if (value.is_number_unsigned()) {
      const auto n = value.get<std::uint64_t>();
      if (n <= 0xFFFFFFFFu) return static_cast<std::uint32_t>(n);
      return std::nullopt;
    }
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = value.get_ref<const std::string&>();
    std::size_t end = 0;
    while (end < text.size() && is_digit(text[end])) ++end;
    // No leading digit means no value; a "+" is not skipped here, so "+100" ends at this test just
    // as "Mbps" does.
    if (end == 0) return std::nullopt;
    const auto n = digits_value(text.substr(0, end), 0xFFFFFFFFu);
    if (!n) return std::nullopt;
    return static_cast<std::uint32_t>(*n);
  });
}

std::optional<bool> json_first_bool(const json::Value& object, JsonKeys keys) {
  return first_usable(object, keys, [](const json::Value& value) -> std::optional<bool> {
    if (value.is_boolean()) return value.get<bool>();
    if (value.is_number_integer()) {
      if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return n != 0;
      }
      return value.get<std::int64_t>() != 0;
    }
    if (!value.is_string()) return std::nullopt;
    const auto lower = ascii_lower(value.get_ref<const std::string&>());
    if (lower == "true" || lower == "yes" || lower == "1") return true;
    if (lower == "false" || lower == "no" || lower == "0") return false;
    return std::nullopt;
  });
}

std::optional<std::vector<std::string>> json_first_text_list(const json::Value& object, JsonKeys keys) {
  return first_usable(object, keys, [](const json::Value& value) -> std::optional<std::vector<std::string>> {
    std::vector<std::string> items;
    if (value.is_string()) {
      items = split_list_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
      items = json_scalar_texts(value);
    }
    if (items.empty()) return std::nullopt;
    return items;
  });
}

std::vector<std::string> json_scalar_texts(const json::Value& array) {
  std::vector<std::string> texts;
  if (!array.is_array()) return texts;
  texts.reserve(array.size());
  for (const auto& item : array)
    if (auto text = json_scalar_text(item)) texts.push_back(std::move(*text));
  return texts;
}

// Elements that do not fit are left out, not replaced, so later ones move up: [1, 300, 3] gives
// the two bytes 1 and 3. The result can be shorter than the array.
std::vector<std::uint8_t> json_reserved_bytes(const json::Value& array) {
  std::vector<std::uint8_t> bytes;
  if (!array.is_array()) return bytes;
  for (const auto& item : array)
    if (item.is_number_unsigned() && item.get<std::uint64_t>() < 256)
      bytes.push_back(static_cast<std::uint8_t>(item.get<std::uint64_t>()));
  return bytes;
}

std::map<std::string, std::string> json_header_map(const json::Value& object) {
  std::map<std::string, std::string> headers;
  if (!object.is_object()) return headers;
  for (const auto& [key, value] : object.items())
    if (auto text = json_scalar_text(value)) headers.emplace(key, std::move(*text));
  return headers;
}

std::optional<TlsConfig> read_singbox_tls(const json::Value& outbound, bool enabled_by_default) {
  const auto* tls = member(outbound, "tls");
  if (tls == nullptr || !tls->is_object()) {
    if (enabled_by_default) return TlsConfig{.enabled = true};
    return std::nullopt;
  }
  // A `tls` object without a usable `enabled` follows the caller's default. "Off" gives a record
  // that is present but disabled, which a caller can tell from the empty optional above.
  if (!json_first_bool(*tls, {"enabled"}).value_or(enabled_by_default)) return TlsConfig{};
  TlsConfig config{.enabled = true,
                   .server_name = json_first_text(*tls, {"server_name", "servername", "sni"}),
                   .insecure = json_first_bool(*tls, {"insecure"}),
                   .alpn = json_first_text_list(*tls, {"alpn"})};
  if (const auto* utls = member(*tls, "utls"); utls != nullptr && utls->is_object())
    config.utls_fingerprint = json_first_text(*utls, {"fingerprint"});
  // An empty optional<bool> compares unequal to false, so only an explicit off value drops the
  // keys; a `reality` object without `enabled` is still read.
  if (const auto* reality = member(*tls, "reality");
      reality != nullptr && reality->is_object() && json_first_bool(*reality, {"enabled"}) != false) {
    config.reality_public_key = json_first_text(*reality, {"public_key"});
    config.reality_short_id = json_first_text(*reality, {"short_id"});
  }
  return config;
}

std::expected<std::optional<Transport>, std::string> read_singbox_transport(const json::Value& outbound) {
  const auto* object = member(outbound, "transport");
  // An empty optional is a success meaning "no transport"; the unexpected at the end is the
  // failure.
  if (object == nullptr || !object->is_object()) return std::nullopt;
  const auto& t = *object;
  const auto type = ascii_lower(json_first_text(t, {"type"}).value_or("tcp"));
  if (type == "ws" || type == "websocket") {
    transport::Ws ws{.path = json_first_text(t, {"path"}),
                     .max_early_data = json_first_u32(t, {"max_early_data", "max-early-data"})};
    if (const auto* headers = member(t, "headers"); headers != nullptr && headers->is_object())
      ws.headers = json_header_map(*headers);
    return ws;
  }
  if (type == "grpc") return transport::Grpc{.service_name = json_first_text(t, {"service_name", "serviceName"})};
  if (type == "http" || type == "h2") {
    transport::Http http{.path = json_first_text(t, {"path"})};
    if (const auto* host = member(t, "host")) {
      if (host->is_string()) {
        http.host = std::vector<std::string>{host->get<std::string>()};
      } else if (host->is_array()) {
        http.host = json_scalar_texts(*host);
      }
    }
    return http;
  }
  if (type == "httpupgrade" || type == "http-upgrade")
    return transport::HttpUpgrade{.path = json_first_text(t, {"path"}), .host = json_first_text(t, {"host"})};
  if (type == "tcp") return transport::Tcp{};
  // Read as plain TCP, a QUIC (or any other) transport would reach a server
  // that waits for it and carry nothing.
  return std::unexpected("unsupported transport: " + type);
}

}  // namespace brevanto::subscription
