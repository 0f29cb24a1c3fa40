/*
 * Cuts a link into scheme, user part, host, port, path, query and fragment, and decodes percent
 * escapes for callers. parse_url works from the outside in: it takes the scheme, then removes
 * fragment and query, then splits the authority and hands its last piece to read_host_port. Only
 * http and https get the stricter host rules, passed along as `special`. The pieces of the user
 * part, path, query and fragment stay encoded, so a caller decodes them after the separators have
 * done their work.
 */
#include "subscription/share_uri.hpp"

#include <unicode/uidna.h>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <array>

#include "base/hex_text.hpp"
#include "base/utf8.hpp"
#include "subscription/text_util.hpp"

namespace brevanto::subscription {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// One pass over the text; find_first_of would search its set once per
// character, which shows in a list of thousands of links.
template <class Pred>
std::size_t find_if_char(std::string_view text, Pred pred) {
  // Reports a miss as npos, like string_view::find, so parse_url can use either result in the same
  // substr calls.
  const auto it = std::find_if(text.begin(), text.end(), pred);
  return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters no host may hold (besides those that end the authority).
bool is_forbidden_host_char(unsigned char c) {
  // Covers the space, the control characters and DEL. Bytes from 0x80 up do not reach this test,
  // as read_host_port sorts them out first.
  if (c <= 0x20 || c == 0x7F) return true;
  switch (c) {
    case '<':
    case '>':
    case '[':
    case ']':
    case '\\':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Converts a UTF-8 name with ICU's UTS #46 rules, so "bücher.de" becomes "xn--bcher-kva.de". A
// result that does not fit the 512-byte buffer is refused, not cut short.
std::expected<std::string, std::string> domain_to_ascii(std::string_view host) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::unexpected("invalid international domain name");
  std::array<char, 512> out{};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t len = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &status);
  // Closed before the result is examined, so the handle is released on both the failing and the
  // succeeding path.
  uidna_close(idna);
  // ICU reports bad labels in info.errors while status still says success, so both have to be
  // checked.
  if (U_FAILURE(status) || info.errors != 0 || len <= 0 || len > static_cast<int32_t>(out.size()))
    return std::unexpected("invalid international domain name");
  return std::string(out.data(), static_cast<std::size_t>(len));
}

// The outer error means a malformed port and the inner nullopt means none was written, as in
// "host" or "host:".
std::expected<std::optional<std::uint16_t>, std::string> read_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::unexpected("invalid port number");
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checking after each digit keeps the value below 655360, so a long run of digits cannot
    // overflow. "65536" fails, and "00443" gives 443.
    if (value > 65535) return std::unexpected("invalid port number");
  }
  return static_cast<std::uint16_t>(value);
}

std::expected<void, std::string> read_host_port(std::string_view text, bool special, LinkUrl& url) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("invalid IPv6 address");
    // For "[::1]:443" the bracket closes at 4, so three characters, "::1", are parsed and ":443"
    // is left as the rest.
    const auto address = boost::urls::parse_ipv6_address(text.substr(1, close - 1));
    if (!address) return std::unexpected("invalid IPv6 address");
    const auto rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::unexpected("invalid IPv6 address");
    if (!rest.empty()) port_text = rest.substr(1);
    auto& bracketed = url.host.emplace();
    // The address is rewritten from its parsed form, so different spellings of one address give
    // the same host text.
    bracketed.append("[").append(address->to_string()).append("]");
  } else {
    // The first colon ends the host, so an IPv6 address without brackets leaves colons in the port
    // text and fails as an invalid port.
    const auto colon = text.find(':');
    host = text.substr(0, colon);
    if (colon != std::string_view::npos) port_text = text.substr(colon + 1);
    bool ascii = true;
    for (char c : host) {
      const auto u = static_cast<unsigned char>(c);
      if (u >= 0x80) {
        ascii = false;
      } else if (is_forbidden_host_char(u) || (special && c == '%')) {
        return std::unexpected("invalid domain character");
      }
    }
    // An empty host is an error for http and https. With other schemes it stays absent, and a port
    // after it is still read.
    if (!host.empty()) {
      if (ascii) {
        url.host = special ? ascii_lower(host) : std::string(host);
      } else {
        auto converted = domain_to_ascii(host);
        if (!converted) return std::unexpected(converted.error());
        url.host = std::move(*converted);
      }
    } else if (special) {
      return std::unexpected("empty host");
    }
  }
  auto port = read_port(port_text);
  if (!port) return std::unexpected(port.error());
  url.port = *port;
  return {};
}

}  // namespace

std::expected<LinkUrl, std::string> parse_url(std::string_view input) {
  // Most links hold no tab or line break and are read where they stand.
  std::string cleaned;
  std::string_view text = input;
  // Three vectorised byte searches beat one test of every byte.
  if (input.find('\t') != std::string_view::npos || input.find('\n') != std::string_view::npos ||
      input.find('\r') != std::string_view::npos) {
    cleaned = input;
    // `text` views `cleaned` from here on, so `cleaned` has to outlive the parsing. The returned
    // LinkUrl owns its strings.
    std::erase_if(cleaned, is_tab_or_newline);
    text = cleaned;
  }

  LinkUrl url;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0]))
    return std::unexpected("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("relative URL without a base");
  }
  url.scheme = ascii_lower(text.substr(0, colon));
  const bool special = url.scheme == "http" || url.scheme == "https";

  std::string_view rest = text.substr(colon + 1);
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // In http and https links a backslash ends the authority just as a slash does.
    const auto end = special ? find_if_char(rest, [](char c) { return c == '/' || c == '\\'; }) : rest.find('/');
    const auto authority = rest.substr(0, end);
    url.path = end == std::string_view::npos ? std::string() : std::string(rest.substr(end));
    std::string_view host_port = authority;
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const auto user_info = authority.substr(0, at);
      host_port = authority.substr(at + 1);
      // The first colon separates the two, so "a:b:c" gives the user "a" and the password "b:c".
      const auto sep = user_info.find(':');
      url.username = std::string(user_info.substr(0, sep));
      if (sep != std::string_view::npos && sep + 1 < user_info.size())
        url.password = std::string(user_info.substr(sep + 1));
    }
    if (auto read = read_host_port(host_port, special, url); !read) return std::unexpected(read.error());
  } else {
    // Without "//" there is no authority: host, port and user part stay unset and the remainder is
    // the path.
    url.path = std::string(rest);
  }
  return url;
}

std::string percent_decode_owned(std::string text) {
  if (text.find('%') == std::string::npos) return text;
  return percent_decode_text(text);
}

std::string percent_decode_text(std::string_view text) {
  if (text.find('%') == std::string_view::npos) return std::string(text);
  std::string out = percent_decode_bytes(text);
  // The check covers the whole text, so one bad escape keeps the good ones encoded too: "%41%FF"
  // comes back as it was.
  if (!is_valid_utf8(out)) return std::string(text);
  return out;
}

}  // namespace brevanto::subscription
