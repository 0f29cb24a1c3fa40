/*
 * Reads the parts that share links of several protocols have in common: the URL with its name and
 * port, the query, and single values inside it. A link's text goes through parse_link_url to
 * link_url_parts, which has query_map turn the query into a list sorted by key with one value for
 * each. The lookups then search that list under several spellings of a key, in order of
 * preference. An absent key and a key with an empty value are kept apart, and several defaults
 * hang on that difference.
 */
#include "subscription/query.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/hex_text.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "subscription/base64.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace {

bool is_form_special(char c) { return c == '+' || c == '%'; }

// "+" becomes a space and "%41" becomes "A". UTF-8 is checked on the decoded bytes, because
// escapes can spell a broken sequence that the raw text does not show.
std::string form_decode(std::string_view text) {
  // Most keys and values hold neither "+" nor an escape and are taken whole.
  if (std::find_if(text.begin(), text.end(), is_form_special) == text.end()) {
    if (!is_valid_utf8(text)) return to_valid_utf8(text);
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  // The plain runs between "+" and "%" are copied whole.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto special = std::find_if(text.begin() + static_cast<std::ptrdiff_t>(i), text.end(), is_form_special);
    const auto at = static_cast<std::size_t>(special - text.begin());
    out.append(text.substr(i, at - i));
    if (at == text.size()) break;
    // Moves to the special character itself; the loop's own ++i then steps past it.
    i = at;
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      // Skips the two digits, and the loop's ++i skips the "%".
      i += 2;
    } else {
      // A "%" without two hex digits after it stands for itself, and what follows is read afresh:
      // "%%41" gives "%A".
      out.push_back('%');
    }
  }
  if (!is_valid_utf8(out)) return to_valid_utf8(out);
  return out;
}

// Kept in lower case, since normalize_utls_fingerprint lowers its input before looking here.
constexpr std::array<std::string_view, 14> k_fingerprints = {"chrome",
                                                             "firefox",
                                                             "safari",
                                                             "ios",
                                                             "android",
                                                             "edge",
                                                             "360",
                                                             "qq",
                                                             "random",
                                                             "chrome_psk",
                                                             "chrome_psk_shuffle",
                                                             "chrome_padding_psk_shuffle",
                                                             "chrome_pq",
                                                             "chrome_pq_psk"};

}  // namespace

// The result holds each key once, in ascending order. "b=1&a=2&b=3" gives a=2 and b=3.
QueryMap query_map(std::string_view query) {
  QueryMap map;
  // Room for a link's usual keys; a query of many empty pieces ("&&&…") must
  // not reserve for each.
  map.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::count(query.begin(), query.end(), '&')) + 1, 16));
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    // Split before decoding, so an encoded "%3D" never separates key from value. "a=b=c" gives the
    // value "b=c", and a bare "a" an empty one.
    const auto eq = piece.find('=');
    map.emplace_back(form_decode(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1)));
  }
  // Sorted by key, stably, so that of a repeated key the last value comes last.
  // A link has a few keys, placed one by one without a buffer; a hostile one
  // with thousands is merge-sorted.
  const auto by_key = [](const auto& a, const auto& b) { return a.first < b.first; };
  if (map.size() <= 32) {
    // An insertion sort: upper_bound finds the place after any equal key, and rotate moves the
    // entry there, which keeps repeated keys in link order.
    for (auto it = map.begin(); it != map.end(); ++it)
      std::rotate(std::upper_bound(map.begin(), it, *it, by_key), it, it + 1);
  } else {
    std::stable_sort(map.begin(), map.end(), by_key);
  }
  // Of each run of one key, the last value stays.
  auto out = map.begin();
  // The write position out never runs ahead of it, so entries are closed up in place. With b=1,
  // b=3 the first is passed over because its neighbour has the same key.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (std::next(it) != map.end() && std::next(it)->first == it->first) continue;
    // Skipped while nothing has been dropped yet, as an entry must not be moved onto itself.
    if (out != it) *out = std::move(*it);
    ++out;
  }
  map.erase(out, map.end());
  return map;
}

// Null means the key is absent; a key given without a value yields a pointer to an empty text. The
// pointer leads into the map and holds only while the map is unchanged.
const std::string* query_get(const QueryMap& query, std::string_view key) {
  // A link has a handful of keys: comparing lengths first beats a binary search.
  const auto it = std::find_if(query.begin(), query.end(), [key](const auto& entry) { return entry.first == key; });
  return it == query.end() ? nullptr : &it->second;
}

// The order of `keys` decides, not the order in the link, and a key that is present wins even when
// its value is empty.
std::optional<std::string> query_first(const QueryMap& query, std::initializer_list<std::string_view> keys) {
  for (const auto key : keys)
    if (const auto* value = query_get(query, key)) return *value;
  return std::nullopt;
}

// Takes the first key present, as query_first does, and then counts an empty value as absent;
// later keys are not tried after an empty one.
std::optional<std::string> query_first_non_empty(const QueryMap& query, std::initializer_list<std::string_view> keys) {
  auto value = query_first(query, keys);
  if (value && value->empty()) return std::nullopt;
  return value;
}

bool is_true_flag(std::string_view value, bool any_case) {
  return value == "1" || (any_case ? equals_ignore_ascii_case(value, "true") : value == "true");
}

// Three outcomes: nothing when no key is present, true for "1" or "true", and false for other
// values, such as "0" or an empty one. Callers can thus tell "not said" from "off".
std::optional<bool> query_flag(const QueryMap& query, std::initializer_list<std::string_view> keys, bool any_case) {
  const auto value = query_first(query, keys);
  if (!value) return std::nullopt;
  return is_true_flag(*value, any_case);
}

// A "tls" key settles the matter whatever the default: "tls=0" gives no TLS even where the
// protocol has it on. The default counts only when the key is absent.
std::optional<TlsConfig> share_link_tls_options(const QueryMap& query, bool tls_by_default) {
  if (const auto* tls = query_get(query, "tls")) {
    if (!is_true_flag(*tls)) return std::nullopt;
  } else if (!tls_by_default) {
    return std::nullopt;
  }
  TlsConfig config{.enabled = true};
  config.server_name = query_first(query, {"sni", "peer"});
  config.insecure = query_flag(query, {"insecure", "allowInsecure"});
  return config;
}

std::string default_link_name(std::string_view prefix, std::string_view host, std::uint16_t port) {
  return fmt::format("{}-{}-{}", prefix, host, port);
}

std::expected<LinkUrlParts, std::string> link_url_parts(LinkUrl url, std::string_view label,
                                                        std::optional<std::uint16_t> default_port,
                                                        std::string_view name_prefix) {
  if (!url.host) return std::unexpected(fmt::format("{}: missing host", label));
  // The URL's own port comes first; without a default_port the link has to carry one.
  const auto port = url.port ? url.port : default_port;
  if (!port) return std::unexpected(fmt::format("{}: missing port", label));
  LinkUrlParts parts;
  parts.host = std::move(*url.host);
  parts.port = *port;
  if (url.fragment) parts.name = percent_decode_text(*url.fragment);
  // Comes after host and port are set, since the fallback name is built from them. It serves a
  // link with no fragment as well as one whose fragment decodes to nothing.
  if (parts.name.empty()) parts.name = default_link_name(name_prefix, parts.host, parts.port);
  if (url.query) parts.query = query_map(*url.query);
  // The host was moved out above, so it is to be read from parts.host and not from parts.url.
  parts.url = std::move(url);
  return parts;
}

// The label does double duty: it opens the error texts and is the prefix of the fallback name.
std::expected<LinkUrlParts, std::string> parse_link_url(std::string_view text, std::string_view label,
                                                        std::optional<std::uint16_t> default_port) {
  auto url = parse_url(text);
  if (!url) return std::unexpected(fmt::format("{} url: {}", label, url.error()));
  return link_url_parts(std::move(*url), label, default_port, label);
}

std::expected<HostPort, std::string> split_ss_host_port(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    // "[::1]:8388" gives host "::1", without the brackets, and port 8388. Searching for the pair
    // "]:" skips the colons inside the address.
    const auto close = text.find("]:", 1);
    if (close == std::string_view::npos) return std::unexpected("ss: invalid ipv6 hostport");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon separates, so an address with colons but no brackets keeps them: "::1:8388"
    // also gives "::1" and 8388.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected("ss: missing port");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // The limit of 65535 is what makes the narrowing to uint16_t below lossless.
  const auto value = parse_decimal(port, 65535);
  if (!value) return std::unexpected("ss: invalid port");
  return HostPort{std::string(host), static_cast<std::uint16_t>(*value)};
}

// " Chrome " gives "chrome"; a name outside the table gives nothing.
std::optional<std::string> normalize_utls_fingerprint(std::string_view text) {
  auto name = ascii_lower(trim_unicode_space(text));
  if (std::find(k_fingerprints.begin(), k_fingerprints.end(), name) == k_fingerprints.end()) return std::nullopt;
  return name;
}

// Accepts a JSON object either plain or as base64 and returns it rewritten in compact form. Text
// that does not parse, a value that is not an object and the empty object "{}" all give nothing.
std::optional<std::string> json_object_text(std::string_view text) {
  text = trim_unicode_space(text);
  if (text.empty()) return std::nullopt;
  const auto object_text = [](std::string_view candidate) -> std::optional<std::string> {
    auto value = json::parse_json(candidate);
    if (!value || !value->is_object() || value->empty()) return std::nullopt;
    return json::to_compact_text(*value);
  };
  // "{" is no base64 character, so such text goes straight to the JSON parser. Other text is
  // decoded first and falls through to the plain reading when that yields no object.
  if (!text.starts_with('{')) {
    if (auto decoded = decode_base64_lenient(text); decoded && is_valid_utf8(*decoded)) {
      if (auto found = object_text(*decoded)) return found;
    }
  }
  return object_text(text);
}

std::optional<std::uint32_t> query_u32_any(const QueryMap& query, std::string_view a, std::string_view b,
                                           std::string_view c) {
  const auto value = query_first(query, {a, b, c});
  if (!value) return std::nullopt;
  // The first word: values such as "100 Mbps" carry a unit after the number.
  const auto rest = trim_unicode_space(*value);
  std::size_t end = 0;
  while (end < rest.size()) {
    // At least one byte a step, so the loop moves on even where the sequence length comes out as
    // 0.
    const std::size_t len = std::max<std::size_t>(1, utf8_sequence_length(rest, end));
    // Trimming a single character to nothing is the test for a space, so Unicode spaces end the
    // word too. For "100 Mbps" the loop stops with end at 3, and "100" is parsed.
    if (trim_unicode_space(rest.substr(end, len)).empty()) break;
    end += len;
  }
  return parse_decimal(rest.substr(0, end), 0xFFFFFFFFu);
}

// A name the caller already has is kept, even an empty one; the query is only the fallback.
std::optional<std::string> query_service_name(std::optional<std::string> service_name, const QueryMap& query) {
  if (service_name) return service_name;
  if (const auto* value = query_get(query, "service_name")) return *value;
  return std::nullopt;
}

// Splits at "," alone, unlike split_list_text: "a;b,c" gives "a;b" and "c".
std::vector<std::string> split_comma_list(std::string_view text) { return split_trimmed_non_empty(text, ","); }

}  // namespace brevanto::subscription
