#include "subscription/detect.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/base64.hpp"
#include "subscription/clash_import.hpp"
#include "subscription/link_list.hpp"
#include "subscription/singbox_import.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace {

using Result = std::expected<ParsedSubscription, AppError>;

constexpr std::string_view k_undetected =
    "unable to detect format (expected sing-box JSON, Clash YAML/JSON, or proxy URI list)";

bool contains(std::string_view text, std::string_view piece) { return text.find(piece) != std::string_view::npos; }

bool mentions_proxies_key(std::string_view text) { return contains(text, "proxies:") || contains(text, "proxies :"); }

// Calls `visit` with each line, trimmed; stops when it answers false.
template <class Visit>
void for_each_trimmed_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    if (!visit(trim_unicode_space(text.substr(0, newline)))) return;
    if (newline == std::string_view::npos) return;
    text.remove_prefix(newline + 1);
  }
}

// What a byte below 0x80 is to a Base64 body: a symbol of either alphabet
// (or "="), white space, or neither.
enum class Base64Byte : std::uint8_t { neither, symbol, space };

constexpr std::array<Base64Byte, 128> make_base64_bytes() {
  std::array<Base64Byte, 128> t{};
  for (int c = 0; c < 128; ++c) {
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '-' || c == '_' || c == '=';
    const bool space = (c >= 0x09 && c <= 0x0D) || c == 0x20;  // Unicode's white space below 0x80
    t[c] = symbol ? Base64Byte::symbol : space ? Base64Byte::space : Base64Byte::neither;
  }
  return t;
}

constexpr auto k_base64_bytes = make_base64_bytes();

// Whether every character of the text can stand in a Base64 body: a symbol
// of either alphabet (counted in `symbols`) or white space. Each byte below
// 0x80 is one look-up in a table.
bool holds_only_base64(std::string_view text, std::size_t& symbols) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      const auto kind = k_base64_bytes[c];
      if (kind == Base64Byte::neither) return false;
      symbols += kind == Base64Byte::symbol ? 1 : 0;
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(text, i);
    if (len == 0 || !trim_unicode_space(text.substr(i, len)).empty()) return false;
    i += len;
  }
  return true;
}

// Whether the text, without its white space, can be Base64 of anything
// worth decoding: 16 characters at least, all from either alphabet.
bool passes_base64_alphabet(std::string_view text) {
  std::size_t symbols = 0;
  return holds_only_base64(text, symbols) && symbols >= 16;
}

// Whether the text starts as a Base64 body does: other text is turned away
// here at its first odd character instead of by a decoding of all of it.
bool starts_as_base64(std::string_view text) {
  std::size_t symbols = 0;
  return holds_only_base64(utf8_prefix(text, 4096), symbols);
}

// Texts that already look like a configuration or a list are not Base64.
bool skips_base64(std::string_view text) {
  if (!contains(text, ":") || !contains(text, "\n")) return false;
  const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  return lines >= 4 && (contains(text, "proxies") || contains(text, "://"));
}

// The JSON road: sing-box first, then Clash JSON; nothing when the document
// is neither and the text tests should decide.
std::optional<Result> parse_json_text(std::string_view text) {
  // A whole sing-box configuration, the usual large one, is read outbound by
  // outbound; the same answer as its tree below gives.
  if (auto configuration = import_singbox_configuration_text(text)) return std::move(*configuration);
  auto parsed = parse_subscription_json(text);
  if (!parsed) return Result(std::unexpected(std::move(parsed.error())));
  const json::Value& root = *parsed;
  const bool has_outbounds = root.is_object() && root.contains("outbounds");
  bool singbox_like = has_outbounds || looks_like_singbox_outbound(root);
  if (!singbox_like && root.is_array())
    singbox_like =
        std::any_of(root.begin(), root.end(), [](const json::Value& v) { return looks_like_singbox_outbound(v); });

  std::optional<Result> singbox;
  if (singbox_like) {
    singbox = import_singbox_document(root);
    if (*singbox || has_outbounds) return singbox;
  }
  if (root.is_object() && root.contains("proxies")) return import_clash_json(root);
  return singbox;
}

std::optional<Result> parse_decoded(std::string_view decoded) {
  const auto text = trim_input_text(decoded);
  if (text.starts_with('{') || text.starts_with('[')) {
    if (auto inner = parse_subscription_content(text)) return inner;
  }
  if (looks_like_clash_yaml(text)) {
    if (auto clash = import_clash_proxies(text)) return clash;
  }
  if (looks_like_link_list(text) || has_share_link_line(text) || contains(text, "://"))
    return parse_share_link_list(text, SubscriptionFormat::Base64UriList);
  return std::nullopt;
}

}  // namespace

bool is_share_link_line(std::string_view line) {
  static constexpr std::string_view k_prefixes[] = {
      "ss://",        "vmess://", "vless://",       "trojan://",     "hy://",   "hy2://",    "hysteria://",
      "hysteria2://", "tuic://",  "socks://",       "socks5://",     "http://", "https://",  "shadowtls://",
      "ssh://",       "naive://", "naive+https://", "naive+quic://", "tor://",  "anytls://", "snell://",
  };
  for (const auto prefix : k_prefixes)
    if (starts_with_ignore_ascii_case(line, prefix)) return true;
  return false;
}

bool looks_like_link_list(std::string_view text) {
  bool found = false;
  int looked = 0;
  for_each_trimmed_line(text, [&](std::string_view line) {
    if (line.empty() || line.starts_with('#')) return true;
    found = is_share_link_line(line);
    return !found && ++looked < 5;
  });
  return found;
}

bool has_share_link_line(std::string_view text) {
  bool found = false;
  for_each_trimmed_line(text, [&](std::string_view line) {
    found = is_share_link_line(line);
    return !found;
  });
  return found;
}

bool looks_like_clash_yaml(std::string_view text) {
  std::size_t end = 0;
  for (int chars = 0; chars < 400 && end < text.size(); ++chars) {
    const std::size_t len = utf8_sequence_length(text, end);
    end += len == 0 ? 1 : len;
  }
  const auto head = text.substr(0, end);
  if (mentions_proxies_key(head) || contains(head, "proxy-groups:") || contains(head, "mixed-port:")) return true;
  return contains(head, "port:") && (contains(head, "socks-port:") || contains(head, "allow-lan:"));
}

std::expected<ParsedSubscription, AppError> parse_subscription_content(std::string_view input) {
  const auto text = trim_input_text(input);
  if (text.empty()) return std::unexpected(AppError::empty_subscription());

  if (text.starts_with('{') || text.starts_with('[')) {
    if (auto result = parse_json_text(text)) return std::move(*result);
  }
  if (looks_like_clash_yaml(text)) {
    auto clash = import_clash_proxies(text);
    if (clash || mentions_proxies_key(text)) return clash;
  }
  if (looks_like_link_list(text)) return parse_share_link_list(text, SubscriptionFormat::UriList);

  // A Base64 body is decoded once, its alphabet checked on the way. Text
  // that decodes to 12 bytes or more had 16 symbols or more; a shorter one
  // has them counted.
  if (!skips_base64(text) && starts_as_base64(text)) {
    if (auto decoded = decode_base64_lenient(text);
        decoded && (decoded->size() >= 12 || passes_base64_alphabet(text)) && is_valid_utf8(*decoded)) {
      if (auto result = parse_decoded(*decoded)) return std::move(*result);
    }
  }

  if (auto clash = import_clash_proxies(text)) return clash;
  if (auto links = parse_share_link_list(text, SubscriptionFormat::UriList)) return links;
  return std::unexpected(AppError::subscription_parse(std::string(k_undetected)));
}

}  // namespace brevanto::subscription
