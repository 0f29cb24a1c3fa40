/*
 * Reads quota, expiry and a display name for a subscription from response headers, body comments,
 * node names and the address. Userinfo text is split into key=value pairs whose values go through
 * the number parsers, exact integers first and decimals second. Node names are matched against
 * label lists and fill gaps in a SubscriptionTraffic owned by the caller. Text that cannot be read
 * leaves a value absent instead of raising an error, and merge_subscription_traffic joins two
 * sources field by field.
 */
#include "imports/subscription_traffic.hpp"

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::imports {
namespace {

constexpr std::uint64_t k_u64_max = std::numeric_limits<std::uint64_t>::max();
// 2^64 and 2^63 as doubles: the first values past the integer ranges.
constexpr double k_two_pow_64 = 18446744073709551616.0;
constexpr double k_two_pow_63 = 9223372036854775808.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view strip_quotes(std::string_view text) {
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return text;
}

// ---------------------------------------------------------------------------
// Numbers as servers write them.

// Digits only, nothing else.
std::optional<std::uint64_t> parse_u64_digits(std::string_view text) {
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  std::uint64_t value = 0;
  // from_chars stops at the first non-digit, so the end must be compared: "12GB" parses as 12 and
  // is then refused. A number beyond 64 bits also gives nullopt, which lets read_userinfo_amount
  // go on to the decimal reading.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A decimal integer with an optional leading "+".
std::optional<std::uint64_t> parse_unsigned_integer(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parse_u64_digits(text);
}

// A decimal integer with an optional sign.
std::optional<std::int64_t> parse_signed_integer(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The sign is already gone, so a digit must follow. Without this test "+-5" would reach
  // from_chars as "-5" and pass.
  if (text.empty() || !is_digit(text.front())) return std::nullopt;
  // Parse with the sign so that the most negative value fits.
  std::string signed_text = negative ? "-" : "";
  signed_text += text;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (ec != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

// A decimal number: optional sign, digits with at most one point (at least
// one digit), an optional exponent; or "inf", "infinity", "nan" in any case.
// Out-of-range magnitudes become infinity or zero, as a float parser rounds
// them, instead of failing.
std::optional<double> parse_decimal(std::string_view text) {
  // Traced for "-.5E2": the sign is taken off, the integer run is empty, the fraction is "5" and
  // the exponent 2, so "0.5e2" is parsed as 50 and returned as -50.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  const auto lower = ascii_lower(text);
  if (lower == "inf" || lower == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0;
  const auto run = [&] {
    const auto from = i;
    while (i < text.size() && is_digit(text[i])) ++i;
    return text.substr(from, i - from);
  };
  const auto int_digits = run();
  std::string_view frac_digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    frac_digits = run();
  }
  if (int_digits.empty() && frac_digits.empty()) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    const auto exp_digits = run();
    if (exp_digits.empty()) return std::nullopt;
    // The cap keeps the sum inside 64 bits however many exponent digits arrive; "1e99999999999"
    // counts as exponent 1000000000, still far beyond what a double holds.
    for (char c : exp_digits) exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    if (exp_negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;

  // from_chars wants a digit on both sides of the point.
  std::string canonical(int_digits.empty() ? "0" : int_digits);
  canonical += '.';
  canonical += frac_digits.empty() ? "0" : frac_digits;
  canonical += 'e';
  canonical += std::to_string(exponent);
  double value = 0;
  const auto [end, ec] = std::from_chars(canonical.data(), canonical.data() + canonical.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Which side the magnitude left the range on follows from the position of
    // the first significant digit.
    const std::string digits = std::string(int_digits) + std::string(frac_digits);
    const auto first = digits.find_first_not_of('0');
    // scale is the decimal exponent of the first significant digit. "1e400" gives 400 + 1 - 0 - 1
    // = 400 and becomes infinity; "0.001e-400" has the digits "0001", so first is 3, and gives
    // -400 + 1 - 3 - 1 = -403, hence zero.
    const auto scale = exponent + static_cast<std::int64_t>(int_digits.size()) - static_cast<std::int64_t>(first) - 1;
    value = scale >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != canonical.data() + canonical.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// Casting a double outside the target range is undefined behaviour, so the edges are settled
// first: not-a-number and negatives give 0, 2^64 and above give the maximum. The rest is rounded
// to the nearest integer, so 2.5 gives 3.
std::uint64_t saturate_to_u64(double value) {
  if (std::isnan(value) || value < 0) return 0;
  if (value >= k_two_pow_64) return k_u64_max;
  return static_cast<std::uint64_t>(std::round(value));
}

std::int64_t saturate_to_i64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 itself does not fit and is clamped, while -2^63 fits exactly, hence >= on one side and <
  // on the other. Fractions are cut toward zero: 1735689600.9 gives 1735689600.
  if (value >= k_two_pow_63) return std::numeric_limits<std::int64_t>::max();
  if (value < -k_two_pow_63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(std::trunc(value));
}

std::optional<std::uint64_t> read_userinfo_amount(std::string_view value) {
  // The exact reading comes first because a double has 53 significant bits: 9007199254740993 would
  // come back as 9007199254740992. The decimal reading covers the rest: "1.5e3" gives 1500, "-1"
  // gives 0, and an integer too large for 64 bits gives the maximum.
  if (auto exact = parse_unsigned_integer(value)) return exact;
  if (auto decimal = parse_decimal(value)) return saturate_to_u64(*decimal);
  return std::nullopt;
}

std::optional<std::int64_t> read_userinfo_expire(std::string_view value) {
  if (auto exact = parse_signed_integer(value)) return exact;
  if (auto decimal = parse_decimal(value)) return saturate_to_i64(*decimal);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Content-disposition.

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; everything else ("+" included)
// stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied unchanged. "%2B"
    // gives 2 * 16 + 11 = 43, a plus sign. The output is bytes and need not be valid UTF-8, so
    // callers have to check or repair it.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of an RFC 5987 parameter ("UTF-8''%E6…", "utf-8'en'name"): the
// part after the charset and the language tag. A value with a single "'"
// loses what stands before it.
std::string_view extended_value_text(std::string_view value) {
  if (const auto pos = value.find("''"); pos != std::string_view::npos) return value.substr(pos + 2);
  const auto first = value.find('\'');
  if (first == std::string_view::npos) return value;
  auto rest = value.substr(first + 1);
  if (const auto second = rest.find('\''); second != std::string_view::npos) return rest.substr(second + 1);
  return rest;
}

// ---------------------------------------------------------------------------
// Information nodes.

using LabelList = std::span<const std::string_view>;

// strip_label_prefix takes the first match, so a longer label must stand before its own prefix:
// with "剩余" ahead of "剩余流量", the rest would begin with "流量" and not parse as an amount. The used
// and expiry lists keep the same order.
constexpr std::array<std::string_view, 6> k_remaining_labels = {"剩余流量", "流量剩余", "剩余额度",
                                                                "余量",     "流量余量", "剩余"};
constexpr std::array<std::string_view, 4> k_used_labels = {"已用流量", "已使用流量", "已用", "已使用"};
constexpr std::array<std::string_view, 4> k_total_labels = {"总流量", "套餐流量", "流量总量", "总量"};
constexpr std::array<std::string_view, 9> k_expiry_labels = {"套餐到期", "到期时间", "过期时间", "到期日", "有效期至",
                                                             "有效期",   "到期",     "Expire",   "expire"};
constexpr std::array<std::string_view, 10> k_info_labels = {"官网", "官方网站", "更新", "更新订阅", "公告",
                                                            "说明", "教程",     "测速", "Expire",   "Traffic"};

// The separators that may stand between a label and its value.
std::string_view skip_label_separators(std::string_view rest) {
  static constexpr std::array<std::string_view, 6> k_separators = {" ", "\t", "-", ":", "：", "—"};
  // Passes repeat until one removes nothing, since separators come in any order: ": - 5GB" becomes
  // " - 5GB", then " 5GB", then "5GB". They are compared as strings because the full-width ones
  // take several bytes.
  for (bool moved = true; moved;) {
    moved = false;
    for (auto sep : k_separators) {
      if (rest.starts_with(sep)) {
        rest.remove_prefix(sep.size());
        moved = true;
      }
    }
  }
  return rest;
}

std::optional<std::string_view> strip_bracketed(std::string_view name, std::string_view open, std::string_view label,
                                                std::string_view close) {
  if (!name.starts_with(open)) return std::nullopt;
  name.remove_prefix(open.size());
  if (!name.starts_with(label)) return std::nullopt;
  name.remove_prefix(label.size());
  if (!name.starts_with(close)) return std::nullopt;
  return trim_unicode_space(name.substr(close.size()));
}

// The rest of the name after the first label of the list it begins with, as
// "label: rest", "【label】rest" or "[label]rest".
std::optional<std::string_view> strip_label_prefix(std::string_view name, LabelList labels) {
  for (auto label : labels) {
    if (name.starts_with(label)) return skip_label_separators(name.substr(label.size()));
    if (auto rest = strip_bracketed(name, "【", label, "】")) return rest;
    if (auto rest = strip_bracketed(name, "[", label, "]")) return rest;
  }
  return std::nullopt;
}

template <class T>
void fill_absent(std::optional<T>& field, T value) {
  if (!field) field = std::move(value);
}

// A label whose value is an amount (or unlimited): remaining or total.
bool read_amount_label(std::string_view name, LabelList labels, std::optional<std::uint64_t>& field) {
  const auto rest = strip_label_prefix(name, labels);
  if (!rest) return false;
  if (auto amount = parse_traffic_amount(*rest)) {
    fill_absent(field, *amount);
    return true;
  }
  // An unlimited value has no number to store; the name is still recognised and the field stays as
  // it was. Other text returns false, so the later readers get a try at the name.
  return is_unlimited_text(*rest);
}

bool read_used_label(std::string_view name, SubscriptionTraffic& traffic) {
  const auto rest = strip_label_prefix(name, k_used_labels);
  if (!rest) return false;
  const auto amount = parse_traffic_amount(*rest);
  if (!amount) return false;
  // A single used figure cannot be split into directions, so it is stored as download, and only
  // while both counters are absent; otherwise it would be added to traffic already counted.
  if (!traffic.upload && !traffic.download) traffic.download = *amount;
  return true;
}

bool read_expiry_label(std::string_view name, SubscriptionTraffic& traffic) {
  const auto found = strip_label_prefix(name, k_expiry_labels);
  if (!found) return false;
  const auto rest = trim_unicode_space(*found);
  if (rest.empty()) return true;
  // A readable date goes to expire, and any other text is kept as written: "2025-12-31" gives
  // seconds, "long term" fills expire_text. Neither replaces a value that an earlier name has set.
  const auto date = parse_expiry_date(rest);
  if (!traffic.expire && date) {
    traffic.expire = *date;
  } else if (!date) {
    fill_absent(traffic.expire_text, std::string(rest));
  }
  return true;
}

// "Remaining traffic: 3 GB", "Traffic reset: 5 days", "Expire: …" in any case.
bool read_english_wording(std::string_view name, SubscriptionTraffic& traffic) {
  const auto lower = ascii_lower(name);
  const bool info = lower.find("traffic reset") != std::string::npos ||
                    lower.find("package expired") != std::string::npos ||
                    lower.find("remaining traffic") != std::string::npos ||
                    lower.find("traffic remaining") != std::string::npos || lower.starts_with("expire");
  if (!info) return false;
  // Either colon may come first. find returns npos, the largest value, for a missing one, so min
  // picks the one present. Without a colon the name counts as information but records nothing.
  const auto colon = std::min(name.find(':'), name.find("："));
  if (colon == std::string_view::npos) return true;
  // The full-width colon takes several bytes in UTF-8, so the offset depends on which one was
  // found; skipping a single byte would leave part of a character in front of the value.
  const auto value = trim_unicode_space(name.substr(colon + (name[colon] == ':' ? 1 : std::string_view("：").size())));
  // An empty value records nothing, as an empty expiry label does.
  if (value.empty()) return true;
  // "Remaining traffic: 3 GB" gives 3 * 2^30 = 3221225472. "Traffic reset: 5 days" holds neither
  // word and leaves the quota alone.
  if (!traffic.quota_remaining &&
      (lower.find("remaining") != std::string::npos || lower.find("left") != std::string::npos)) {
    if (auto amount = parse_traffic_amount(value)) traffic.quota_remaining = *amount;
  }
  if (!traffic.expire_text && lower.find("expire") != std::string::npos) traffic.expire_text = std::string(value);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Headers and bodies.

std::optional<std::string> header_value_text(std::string_view raw) {
  const auto text = to_valid_utf8(raw);
  const auto trimmed = trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Servers may spread the pairs over repeated headers. Joining with a semicolon, one of the
// separators parse_userinfo_text splits on, lets "upload=1" and "total=9" be read as one text.
// Blank values are skipped, and nullopt means that nothing else was found under the name.
std::optional<std::string> header_values_joined(HeaderFields headers, std::string_view name) {
  std::optional<std::string> joined;
  for (const auto& [key, value] : headers) {
    if (!equals_ignore_ascii_case(key, name)) continue;
    auto text = header_value_text(value);
    if (!text) continue;
    if (joined) {
      *joined += "; ";
      *joined += *text;
    } else {
      joined = std::move(text);
    }
  }
  return joined;
}

std::optional<SubscriptionTraffic> read_subscription_userinfo_header(HeaderFields headers) {
  // Exact names go first, in this order, and one whose text holds no known figure gives way to the
  // next. The third needs its place here: "user-info" does not contain "userinfo", so the loop
  // below would miss it.
  for (auto name : {"subscription-userinfo", "x-subscription-userinfo", "subscription-user-info"}) {
    if (auto joined = header_values_joined(headers, name))
      if (auto traffic = parse_userinfo_text(*joined)) return traffic;
  }
  for (const auto& [key, value] : headers) {
    if (ascii_lower(key).find("userinfo") == std::string::npos) continue;
    if (auto text = header_value_text(value))
      if (auto traffic = parse_userinfo_text(*text)) return traffic;
  }
  return std::nullopt;
}

std::optional<SubscriptionTraffic> parse_userinfo_text(std::string_view text) {
  SubscriptionTraffic traffic;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto end = std::min(text.find(';', start), text.find(',', start));
    const auto piece = trim_unicode_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    // Moving start past size() ends the loop after the last piece. A start equal to size(), left
    // by a trailing separator, still yields one empty piece, which has no "=" and is skipped.
    start = end == std::string_view::npos ? text.size() + 1 : end + 1;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;
    const auto key = ascii_lower(trim_unicode_space(piece.substr(0, eq)));
    // The first trim brings the quotes to the ends where strip_quotes can see them; the second
    // removes spaces that stood inside them, so a quoted " 42 " is read as 42.
    const auto value = trim_unicode_space(strip_quotes(trim_unicode_space(piece.substr(eq + 1))));
    if (key == "upload") {
      traffic.upload = read_userinfo_amount(value);
    } else if (key == "download") {
      traffic.download = read_userinfo_amount(value);
    } else if (key == "total") {
      traffic.total = read_userinfo_amount(value);
    } else if (key == "expire") {
      traffic.expire = read_userinfo_expire(value);
    }
  }
  // A value of 0 counts as a figure. Only a text without one readable known key gives nullopt,
  // which lets the header search move on.
  if (!traffic.upload && !traffic.download && !traffic.total && !traffic.expire) return std::nullopt;
  return traffic;
}

std::optional<SubscriptionTraffic> parse_subscription_userinfo(std::string_view body) {
  constexpr std::size_t k_max_lines = 32;
  std::size_t start = 0;
  for (std::size_t n = 0; n < k_max_lines && start < body.size(); ++n) {
    const auto end = body.find('\n', start);
    auto line = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? body.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_space(line);
    if (line.starts_with('#')) {
      auto comment = trim_unicode_space(line.substr(1));
      while (comment.ends_with(';')) comment.remove_suffix(1);
      comment = trim_unicode_space(comment);
      if (comment.empty()) continue;
      const auto lower = ascii_lower(comment);
      const bool has_pairs = lower.find("upload=") != std::string::npos ||
                             lower.find("download=") != std::string::npos ||
                             lower.find("total=") != std::string::npos || lower.find("expire=") != std::string::npos;
      if (!has_pairs) continue;
      if (auto traffic = parse_userinfo_text(comment)) return traffic;
      continue;
    }
    // The comments sought stand above the configuration; these prefixes mark where its content
    // begins, and the search ends there.
    if (line.starts_with("proxies") || line.starts_with("port:") || line.starts_with("mixed-port") ||
        line.starts_with("---"))
      break;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Names.

std::optional<std::string> disposition_param(std::string_view value, std::string_view name) {
  std::size_t start = 0;
  while (start <= value.size()) {
    const auto end = value.find(';', start);
    const auto part = trim_unicode_space(value.substr(start, end == std::string_view::npos ? end : end - start));
    start = end == std::string_view::npos ? value.size() + 1 : end + 1;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    // Names are compared whole, so "filename" does not match "filename*". An empty value comes
    // back as an empty string and a missing parameter as nullopt; read_content_disposition_name
    // depends on that difference.
    if (equals_ignore_ascii_case(trim_unicode_space(part.substr(0, eq)), name))
      return std::string(trim_unicode_space(part.substr(eq + 1)));
  }
  return std::nullopt;
}

// Cuts a directory part first, then one known extension: "dir/list.yaml.txt" gives "list.yaml". A
// name that is only an extension, such as ".yaml", becomes empty, which the caller takes as no
// usable name.
std::string clean_subscription_file_name(std::string_view name) {
  auto text = trim_unicode_space(name);
  if (const auto slash = text.find_last_of("/\\"); slash != std::string_view::npos) text = text.substr(slash + 1);
  for (std::string_view ext : {".yaml", ".yml", ".txt", ".conf", ".json"}) {
    if (text.size() >= ext.size() && equals_ignore_ascii_case(text.substr(text.size() - ext.size()), ext)) {
      text.remove_suffix(ext.size());
      break;
    }
  }
  return std::string(trim_unicode_space(text));
}

std::optional<std::string> read_content_disposition_name(HeaderFields headers) {
  std::optional<std::string> value;
  for (const auto& [key, raw] : headers) {
    if (equals_ignore_ascii_case(key, "content-disposition")) {
      // The first content-disposition header decides, even when its value is blank.
      value = header_value_text(raw);
      break;
    }
  }
  if (!value) return std::nullopt;

  if (auto extended = disposition_param(*value, "filename*")) {
    const auto text = trim_unicode_space(extended_value_text(strip_quotes(trim_unicode_space(*extended))));
    // The server named the file in the extended form and left it empty: it
    // suggests no name, so the plain form is not consulted.
    if (text.empty()) return std::nullopt;
    // Decoding comes before cleaning, so an encoded slash is cut as well: "a%2Fb.yaml" becomes
    // "a/b.yaml" and then "b". If nothing is left, control falls through to the plain form.
    auto cleaned = clean_subscription_file_name(to_valid_utf8(percent_decode(text)));
    if (!cleaned.empty()) return cleaned;
  }
  if (auto plain = disposition_param(*value, "filename")) {
    const auto text = strip_quotes(trim_unicode_space(*plain));
    // The plain form may arrive raw or percent-encoded. The decoded bytes are used when they are
    // valid UTF-8, otherwise the text as it stood before decoding.
    const auto decoded = percent_decode(text);
    auto cleaned = clean_subscription_file_name(is_valid_utf8(decoded) ? std::string_view(decoded) : text);
    if (!cleaned.empty()) return cleaned;
  }
  return std::nullopt;
}

std::string subscription_name_from_url(std::string_view url) {
  const auto parsed = boost::urls::parse_uri(trim_unicode_space(url));
  if (!parsed || !parsed->has_authority()) return "Subscription";
  std::string host;
  try {
    switch (parsed->host_type()) {
      case boost::urls::host_type::ipv6:
      case boost::urls::host_type::ipvfuture:
        host = std::string(parsed->encoded_host());  // with its brackets
        break;
      default:
        // host() undoes percent-encoding, so its bytes pass through to_valid_utf8. Port, path and
        // credentials are not part of it: "Sub.Example:8443" ends as "sub.example".
        host = to_valid_utf8(parsed->host());
        break;
    }
  } catch (const std::exception&) {
    return "Subscription";
  }
  if (host.empty()) return "Subscription";
  return ascii_lower(host);
}

// ---------------------------------------------------------------------------
// Information nodes.

bool parse_info_node_name(std::string_view name, SubscriptionTraffic& traffic) {
  const auto trimmed = trim_unicode_space(name);
  if (trimmed.empty()) return false;
  // The readers run in order and the first to accept the name ends the search. Expiry labels come
  // before the English wording, so "Expire: 2025-12-31" is stored as a date and not as text. True
  // means the name was recognised, even when it recorded nothing.
  if (read_amount_label(trimmed, k_remaining_labels, traffic.quota_remaining)) return true;
  if (read_used_label(trimmed, traffic)) return true;
  if (read_amount_label(trimmed, k_total_labels, traffic.total)) return true;
  if (read_expiry_label(trimmed, traffic)) return true;
  if (read_english_wording(trimmed, traffic)) return true;
  return is_info_node_label(trimmed);
}

bool is_unlimited_text(std::string_view text) {
  const auto trimmed = trim_unicode_space(text);
  return trimmed == "∞" || trimmed == "无限制" || trimmed == "无限" || equals_ignore_ascii_case(trimmed, "unlimited");
}

bool is_info_node_label(std::string_view name) {
  const auto trimmed = trim_unicode_space(name);
  for (auto label : k_info_labels)
    if (trimmed == label) return true;
  return trimmed.starts_with("官网") || trimmed.starts_with("http://") || trimmed.starts_with("https://");
}

std::optional<std::uint64_t> parse_traffic_amount(std::string_view text) {
  // Commas are dropped as thousands separators: "1,024 MB" is read as 1024 MB.
  std::string compact;
  for (char c : trim_unicode_space(text))
    if (c != ',') compact += c;
  std::string_view rest = compact;
  if (rest.empty() || is_unlimited_text(rest)) return std::nullopt;
  if (rest.front() == '+' || rest.front() == '-') rest.remove_prefix(1);

  std::size_t end = 0;
  while (end < rest.size() && (is_digit(rest[end]) || rest[end] == '.')) ++end;
  const auto number_text = rest.substr(0, end);
  if (std::count(number_text.begin(), number_text.end(), '.') > 1) return std::nullopt;
  // An empty number_text is refused here, so a text without leading digits is no amount. A digit
  // run too long for a double comes back as infinity and is refused too, not saturated.
  const auto number = parse_decimal(number_text);
  if (!number || std::isinf(*number)) return std::nullopt;

  std::string unit;
  for (char c : ascii_lower(trim_unicode_space(rest.substr(end))))
    if (c != ' ') unit += c;
  // Zero marks a unit that was not recognised.
  double multiplier = 0;
  if (unit.empty() || unit == "b" || unit == "byte" || unit == "bytes") {
    multiplier = 1;
  } else {
    static constexpr std::array<std::string_view, 5> k_prefixes = {"k", "m", "g", "t", "p"};
    for (std::size_t i = 0; i < k_prefixes.size(); ++i) {
      const auto p = std::string(k_prefixes[i]);
      // "g", "gb" and "gib" all stand for the same power of 1024: index 2 gives 2^30, so "1.5GB"
      // becomes 1610612736.
      if (unit == p || unit == p + "b" || unit == p + "ib") multiplier = std::ldexp(1.0, 10 * static_cast<int>(i + 1));
    }
  }
  if (multiplier == 0) return std::nullopt;
  return saturate_to_u64(*number * multiplier);
}

std::optional<std::int64_t> parse_expiry_date(std::string_view text) {
  const auto trimmed = trim_unicode_space(text);
  // A bare integer above this limit is taken as seconds since 1970. A smaller one such as
  // "20251231" goes on to the date reading, finds no dash and gives nullopt.
  if (auto seconds = parse_signed_integer(trimmed); seconds && *seconds > 1'000'000'000) return seconds;

  // Traced for "2025/12/31 23:59": the slashes turn into dashes, the word ends at the space, the
  // parts are 2025, 12 and 31, and the result is 1767139200, midnight UTC of that day. The time of
  // day is not read.
  std::string dashed(trimmed);
  for (char& c : dashed)
    if (c == '.' || c == '/') c = '-';
  // The first word: up to the first white space.
  std::string_view word = dashed;
  for (std::size_t i = 0; i < word.size();) {
    // At least one byte, so the scan moves on even if the length comes back as 0.
    const auto len = std::max<std::size_t>(1, utf8_sequence_length(word, i));
    if (trim_unicode_space(word.substr(i, len)).empty()) {
      word = word.substr(0, i);
      break;
    }
    i += len;
  }
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t k = 0; k < parts.size(); ++k) {
    const auto dash = word.find('-');
    // The first two parts need a dash after them; the third takes what is left, up to a further
    // dash if there is one.
    if (dash == std::string_view::npos && k < parts.size() - 1) return std::nullopt;
    const auto part = word.substr(0, dash);
    auto value = parse_unsigned_integer(part);
    if (!value) return std::nullopt;
    parts[k] = *value;
    word = dash == std::string_view::npos ? std::string_view() : word.substr(dash + 1);
  }
  const auto [year, month, day] = parts;
  // The bounds are checked on the 64-bit values, before a narrowing cast could wrap a huge number
  // into a plausible one. A month or day of 0 passes here and is refused by date.ok().
  if (year < 1970 || year > 2100 || month > 12 || day > 31) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(static_cast<int>(year)),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // 2025-02-30 names no day: refused rather than read as 2 March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(date)).time_since_epoch().count();
}

// ---------------------------------------------------------------------------
// Combining sources.

bool has_traffic_figures(const SubscriptionTraffic& t) {
  // Tests presence, not value: zero bytes count as a figure, and expire_text alone is enough.
  return t.upload || t.download || t.total || t.quota_remaining || t.expire || t.expire_text;
}

std::optional<SubscriptionTraffic> merge_subscription_traffic(const std::optional<SubscriptionTraffic>& first,
                                                              const std::optional<SubscriptionTraffic>& second) {
  // a and b may refer to this object, so it has to live as long as they do.
  const SubscriptionTraffic none;
  const auto& a = first ? *first : none;
  const auto& b = second ? *second : none;
  // Each field is chosen alone, so the result may mix sources: a total from the first can stand
  // beside an expiry from the second. A present 0 in the first still wins over a larger value in
  // the second.
  SubscriptionTraffic merged{
      .upload = a.upload ? a.upload : b.upload,
      .download = a.download ? a.download : b.download,
      .total = a.total ? a.total : b.total,
      .quota_remaining = a.quota_remaining ? a.quota_remaining : b.quota_remaining,
      .expire = a.expire ? a.expire : b.expire,
      .expire_text = a.expire_text ? a.expire_text : b.expire_text,
  };
  if (!has_traffic_figures(merged)) return std::nullopt;
  return merged;
}

}  // namespace brevanto::imports
