/*
 * Reads and writes shadow-tls options as escaped "key=value" text. The reader looks for separators
 * while the text is still escaped and removes the backslashes only from a key or value already cut
 * out, so an escaped ";" cannot split a password. The writer escapes by the same character set,
 * which is what makes its text readable again.
 */
#include "subscription/plugin_opts.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "subscription/query.hpp"

namespace brevanto::subscription {
namespace {

// Reader and writer both go by this set; changing it for one of them alone would break the round
// trip.
bool is_escapable(char c) { return c == ';' || c == '=' || c == '\\'; }

// Position of the first `sep` not written as "\" + `sep`, or npos.
std::size_t find_unescaped(std::string_view text, char sep, std::size_t from = 0) {
  for (std::size_t i = from; i < text.size(); ++i) {
    // Both characters of an escape are skipped together, so in "\\;" the backslash is the escaped
    // one and the ";" still separates. A backslash before any other character, or at the end, is
    // plain text.
    if (text[i] == '\\' && i + 1 < text.size() && is_escapable(text[i + 1])) {
      ++i;
    } else if (text[i] == sep) {
      return i;
    }
  }
  return std::string_view::npos;
}

// "a\;b" becomes "a;b", while "a\xb" keeps its backslash.
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && is_escapable(text[i + 1])) ++i;
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string escape_plugin_opt_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_escapable(c)) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::expected<ShadowTlsOpts, std::string> parse_shadow_tls_plugin_opts(std::optional<std::string_view> opts) {
  if (!opts || trim_unicode_space(*opts).empty())
    return std::unexpected("ss: shadow-tls missing plugin_opts (host/password)");
  std::optional<std::string> host;
  std::optional<std::string> password;
  std::optional<std::string> fingerprint;
  std::uint32_t version = 3;
  std::string_view rest = *opts;
  // One piece a turn. The last has no ";" after it, so semi is npos and substr takes all that is
  // left.
  while (true) {
    const auto semi = find_unescaped(rest, ';');
    const auto piece = trim_unicode_space(rest.substr(0, semi));
    if (!piece.empty()) {
      // The first unescaped "=" splits the piece, so "password=a=b" gives the value "a=b".
      const auto eq = find_unescaped(piece, '=');
      if (eq == std::string_view::npos) return std::unexpected("ss: shadow-tls plugin_opts must be k=v pairs");
      const auto key = unescape(trim_unicode_space(piece.substr(0, eq)));
      auto value = unescape(trim_unicode_space(piece.substr(eq + 1)));
      // A repeated key overwrites the earlier value, and unknown keys are ignored.
      if (key == "host") {
        host = std::move(value);
      } else if (key == "password") {
        password = std::move(value);
      } else if (key == "fingerprint") {
        fingerprint = std::move(value);
      } else if (key == "version") {
        // A version of 4 gets through here and is refused after the loop, with the message that
        // names the range.
        const auto number = parse_decimal(value, 255);
        if (!number) return std::unexpected(fmt::format("ss: shadow-tls invalid version {}", value));
        version = *number;
      }
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  if (version < 1 || version > 3)
    return std::unexpected(fmt::format("ss: shadow-tls version must be 1, 2, or 3 (got {})", version));
  if (!host) return std::unexpected("ss: shadow-tls missing host");
  if (!password) return std::unexpected("ss: shadow-tls missing password");
  if (fingerprint && fingerprint->empty()) fingerprint.reset();
  return ShadowTlsOpts{.host = std::move(*host),
                       .password = std::move(*password),
                       .version = static_cast<std::uint8_t>(version),
                       .fingerprint = std::move(fingerprint)};
}

// Host "a.com", password "p;1" and version 3 give "host=a.com;password=p\;1;version=3".
std::string shadow_tls_plugin_opts_text(const ShadowTlsOpts& opts) {
  std::string text = fmt::format("host={};password={};version={}", escape_plugin_opt_value(opts.host),
                                 escape_plugin_opt_value(opts.password), opts.version);
  if (opts.fingerprint) text += ";fingerprint=" + escape_plugin_opt_value(*opts.fingerprint);
  return text;
}

}  // namespace brevanto::subscription
