#include "log/redact.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/hex_text.hpp"
#include "log/credential_mask.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_mask = "***";

// Where a URL or a value ends inside free text.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' ||
         c == ';' || c == ')' || c == ']' || c == '}';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// `text` with every "scheme://…" run (to the next blank, quote or closing
// bracket) given to `rewrite` with the length of its scheme, and replaced by
// what it answers; a "://" without a scheme before it is no URL.
template <class Rewrite>
std::string rewrite_urls(std::string_view text, Rewrite&& rewrite) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > i && is_scheme_char(text[start - 1])) --start;
    out.append(text.substr(i, start - i));
    if (start == sep) {
      out.append("://");
      i = sep + 3;
      continue;
    }
    // A bracketed IPv6 host's "]" belongs to the URL; a "]" the URL did
    // not open ends it, as in "[see http://host/]".
    std::size_t end = sep + 3;
    bool bracket = false;
    while (end < text.size()) {
      const char c = text[end];
      if (c == '[') bracket = true;
      if (c == ']' && bracket) {
        bracket = false;
      } else if (ends_token(c)) {
        break;
      }
      ++end;
    }
    out.append(rewrite(text.substr(start, end - start), sep - start));
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

bool is_quote(char c) { return c == '"' || c == '\''; }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Names whose value is a credential wherever they stand: a query's
// "token=", a core's "secret: …" or "\"secret\":\"…\"", a logged
// "Authorization: Bearer …" header, a node's "password=…" or "uuid: …".
// "authorization" comes before "auth": at the same place the first wins.
constexpr std::string_view k_secret_keys[] = {"token", "secret", "authorization", "password",
                                              "uuid",  "psk",    "private_key",   "auth"};

// Masks the value after each secret key (any case) that ":" or "=" follows,
// keeping an authorization scheme word ("Bearer") in front of it.
std::string redact_key_values(std::string_view text) {
  std::string out;
  const auto lower = ascii_lower(text);
  const auto n = text.size();
  std::size_t copied = 0;
  std::size_t from = 0;
  while (true) {
    std::size_t at = std::string::npos;
    std::size_t key_end = 0;
    bool scheme_first = false;
    for (auto key : k_secret_keys) {
      if (const auto found = lower.find(key, from); found < at) {
        at = found;
        key_end = found + key.size();
        scheme_first = key == "authorization";
      }
    }
    if (at == std::string::npos) break;
    std::size_t value = key_end;
    if (value < n && is_quote(text[value])) ++value;
    while (value < n && is_blank(text[value])) ++value;
    if (value >= n || (text[value] != ':' && text[value] != '=')) {
      from = key_end;
      continue;
    }
    ++value;
    while (value < n && is_blank(text[value])) ++value;
    if (value < n && is_quote(text[value])) ++value;
    if (scheme_first) {
      std::size_t word = value;
      while (word < n && is_letter(text[word])) ++word;
      if (word > value && word + 1 < n && text[word] == ' ' && !ends_token(text[word + 1])) value = word + 1;
    }
    std::size_t end = value;
    while (end < n && !ends_token(text[end]) && text[end] != '&' && text[end] != '#') ++end;
    out.append(text.substr(copied, value - copied));
    if (end > value) out.append(k_mask);
    copied = end;
    from = std::max(end, key_end);
  }
  out.append(text.substr(copied));
  return out;
}

// The node schemes of share links; "http" and "https" name ordinary URLs.
constexpr std::string_view k_share_link_schemes[] = {
    "ss",   "ssr",    "vmess",  "vless",     "trojan",    "hy",      "hy2",   "hysteria",    "hysteria2",
    "tuic", "socks",  "socks4", "socks5",    "shadowtls", "ssh",     "naive", "naive+https", "naive+quic",
    "tor",  "anytls", "snell",  "wireguard", "wg",        "juicity", "mieru"};

bool is_share_link_scheme(std::string_view scheme) {
  const auto lower = ascii_lower(scheme);
  return std::find(std::begin(k_share_link_schemes), std::end(k_share_link_schemes), lower) !=
         std::end(k_share_link_schemes);
}

bool has_digit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A path segment or query value that may be a token rather than a word.
void add_token(std::vector<std::string>& out, std::string_view part) {
  if (part.size() < k_shortest_masked_value || (!has_digit(part) && part.size() < 16)) return;
  out.emplace_back(part);
  if (part.find('%') != std::string_view::npos) out.push_back(percent_decode_bytes(part));
}

}  // namespace

std::string mask_share_links(std::string_view text) {
  return rewrite_urls(text, [](std::string_view url, std::size_t scheme_length) {
    const auto scheme = url.substr(0, scheme_length);
    if (!is_share_link_scheme(scheme)) return std::string(url);
    std::string out(url.substr(0, scheme_length + 3));
    if (url.size() > scheme_length + 3) out.append(k_mask);
    return out;
  });
}

std::vector<std::string> url_token_values(std::string_view url) {
  std::vector<std::string> out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return out;
  std::string_view rest = url.substr(sep + 3);
  const auto fragment = rest.find('#');
  rest = rest.substr(0, fragment);
  const auto authority_end = rest.find_first_of("/?");
  const auto authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    // Every part of the user information is a credential, word or not.
    const auto userinfo = authority.substr(0, at);
    const auto colon = userinfo.find(':');
    for (const auto part : {userinfo.substr(0, colon),
                            colon == std::string_view::npos ? std::string_view() : userinfo.substr(colon + 1)}) {
      if (part.size() < k_shortest_masked_value) continue;
      out.emplace_back(part);
      if (part.find('%') != std::string_view::npos) out.push_back(percent_decode_bytes(part));
    }
  }
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  const auto query_at = rest.find('?');
  std::string_view path = rest.substr(0, query_at);
  while (!path.empty()) {
    const auto slash = path.find('/');
    add_token(out, path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  if (query_at == std::string_view::npos) return out;
  std::string_view query = rest.substr(query_at + 1);
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (const auto eq = pair.find('='); eq != std::string_view::npos) add_token(out, pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string mask_known_values(std::string_view text, std::span<const std::string> values) {
  return CredentialMask(values).mask(text);
}

std::string redact_secrets(std::string_view text) {
  return redact_key_values(rewrite_urls(text, [](std::string_view url, std::size_t) { return redact_url(url); }));
}

std::string redact_url(std::string_view url) {
  std::string out;
  std::string_view rest = url;
  if (const auto sep = url.find("://"); sep != std::string_view::npos) {
    out.append(url.substr(0, sep + 3));
    rest.remove_prefix(sep + 3);
    // The authority ends at the first "/", "?" or "#" after a bracketed
    // IPv6 host, whose colons are no port.
    const auto bracket_end = rest.starts_with('[') || rest.find("@[") != std::string_view::npos ? rest.find(']') : 0;
    const auto authority_end = rest.find_first_of("/?#", bracket_end == std::string_view::npos ? 0 : bracket_end);
    const auto authority = rest.substr(0, authority_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(k_mask).append("@").append(authority.substr(at + 1));
    } else {
      out.append(authority);
    }
    rest.remove_prefix(authority.size());
  }
  const auto path_end = rest.find_first_of("?#");
  out.append(rest.substr(0, path_end));
  if (path_end == std::string_view::npos) return out;
  rest.remove_prefix(path_end);
  if (rest.front() == '?') out.append("?").append(k_mask);
  if (rest.find('#') != std::string_view::npos) out.append("#").append(k_mask);
  return out;
}

}  // namespace brevanto
