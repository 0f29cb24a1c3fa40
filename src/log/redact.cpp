#include "log/redact.hpp"

#include "base/ascii.hpp"

namespace brevanto {
namespace {

constexpr std::string_view k_mask = "***";

// Where a URL or a value ends inside free text.
bool ends_token(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ',' || c == ';' || c == ')' || c == ']' || c == '}';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string redact_url(std::string_view url) {
  const auto authority_at = url.find("://") + 3;
  std::string out(url.substr(0, authority_at));
  std::string_view rest = url.substr(authority_at);
  const auto authority_end = rest.find_first_of("/?#");
  const auto authority = rest.substr(0, authority_end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.append(k_mask).append("@").append(authority.substr(at + 1));
  } else {
    out.append(authority);
  }
  if (authority_end == std::string_view::npos) return out;
  rest.remove_prefix(authority_end);
  const auto path_end = rest.find_first_of("?#");
  out.append(rest.substr(0, path_end));
  if (path_end == std::string_view::npos) return out;
  rest.remove_prefix(path_end);
  const auto fragment = rest.find('#');
  if (rest.front() == '?') out.append("?").append(k_mask);
  if (fragment != std::string_view::npos) out.append("#").append(k_mask);
  return out;
}

std::string redact_token_values(std::string_view text) {
  std::string out;
  const auto lower = ascii_lower(text);
  std::size_t i = 0;
  while (true) {
    const auto at = lower.find("token=", i);
    if (at == std::string::npos) break;
    const auto value = at + 6;
    std::size_t end = value;
    while (end < text.size() && !ends_token(text[end]) && text[end] != '&' && text[end] != '#') ++end;
    out.append(text.substr(i, value - i));
    if (end > value) out.append(k_mask);
    i = end;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    const auto sep = text.find("://", i);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep;
    while (start > i && is_scheme_char(text[start - 1])) --start;
    std::size_t end = sep + 3;
    while (end < text.size() && !ends_token(text[end])) ++end;
    out.append(text.substr(i, start - i));
    if (start == sep) {
      out.append("://");  // no scheme: not a URL
    } else {
      out.append(redact_url(text.substr(start, end - start)));
    }
    i = start == sep ? sep + 3 : end;
  }
  out.append(text.substr(i));
  return redact_token_values(out);
}

}  // namespace brevanto
