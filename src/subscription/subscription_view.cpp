/*
 * Turns a stored subscription into the two forms shown to the user: a summary for lists and a
 * detail with the source's full text. The summary's label is chosen by the kind of source, then
 * built by a function for that kind, which shortens it and stars or leaves out the credentials it
 * finds. The detail copies the source's text as stored, with no masking or cutting. The functions
 * work only on their arguments and change nothing, so they may be called in any order.
 */
#include "subscription/subscription_view.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/share_link.hpp"
#include "subscription/share_uri.hpp"

namespace brevanto::subscription {
namespace {

// Written as bytes, so it does not depend on the source file's encoding. It is one character but
// three bytes, added on top of the length limits below.
constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";  // "…"
// Counted in bytes, which is enough for a path because normalized_path has made it pure ASCII by
// the time it is cut.
constexpr std::size_t k_max_path_bytes = 24;
constexpr std::size_t k_max_text_display = 48;
constexpr std::size_t k_max_link_display = 40;

// An exact comparison: the scheme has to arrive in lower case to count as special.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// "%" is not in the set, so an escape already in the path stays as it is: "%20" does not become
// "%2520". Bytes from 0x7F up are in it, which leaves the encoded path pure ASCII.
bool in_path_encode_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
         c == '}';
}

// The path as a browser's URL parser gives it: for the web's schemes "\" is
// "/", "." and ".." segments are resolved and an empty path is "/"; bytes a
// path may not hold are percent-encoded.
std::string normalized_path(std::string_view path, bool special) {
  std::string encoded;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (special && ch == '\\') {
      encoded.push_back('/');
    } else if (in_path_encode_set(c)) {
      // Formats the unsigned value, so "é" (bytes C3 A9) gives "%C3%A9"; a signed char could be
      // negative here.
      encoded += fmt::format("%{:02X}", c);
    } else {
      encoded.push_back(ch);
    }
  }
  // Other schemes keep their dot segments, and an empty path stays empty.
  if (!special) return encoded;

  // The segments are views into `encoded`, which must not change until `out` is built. For
  // "/a/./b/../c" the list goes a, then a b, then a, then a c, giving "/a/c".
  std::vector<std::string_view> segments;
  std::string_view rest = encoded;
  // Without this the text before the leading slash would count as an empty first segment and the
  // result would start with "//".
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool trailing_slash = false;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      // A ".." at the root has nothing to remove and is dropped, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the very end names a folder, so the slash is kept: "/a/b/.." gives "/a/".
      // A path that simply ends in "/" needs no flag, as its empty last segment brings the slash.
      trailing_slash = last;
    } else if (segment == ".") {
      trailing_slash = last;
    } else {
      segments.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (const auto segment : segments) (out += '/') += segment;
  // One slash covers both cases: "/a/.." leaves no segments and sets the flag, yet gives "/" and
  // not "//".
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '.' ||
         c == '-';
}
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_text_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Query keys whose values are credentials (password, obfs-password, psk,
// token, private keys, uuids and the like).
bool is_secret_query_key(std::string_view key) {
  // Matches a word anywhere in the key, in any letter case, so "obfs-password" is caught by
  // "pass". This leans towards masking too much: "monkey" contains "key" and is masked as well.
  const auto lower = ascii_lower(key);
  for (const std::string_view word : {"pass", "pwd", "psk", "token", "secret", "key", "auth", "uuid", "sig"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Rebuilds the query pair by pair, keeping order, separators and keys: "a=1&token=xyz&b" gives
// "a=1&token=***&b". A pair with no "=" or with nothing before it is copied unchanged.
std::string masked_query(std::string_view query) {
  std::string out;
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && eq > 0 && is_secret_query_key(pair.substr(0, eq)))
      (out += pair.substr(0, eq + 1)) += "***";
    else
      out += pair;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// One link's text after "scheme://": its user information and password-like
// query values become "***", and so does the whole body of a vmess or
// whole-body ss link, which is the credential itself.
std::string masked_link_rest(std::string_view scheme, std::string_view rest) {
  // The fragment is split off first, then the query, then the path, so that a "?", "/" or "@" in a
  // later part is not taken for a separator of an earlier one.
  const auto hash = rest.find('#');
  const auto fragment = hash == std::string_view::npos ? std::string_view{} : rest.substr(hash);
  const auto before_fragment = rest.substr(0, hash);
  const auto question = before_fragment.find('?');
  const auto body = before_fragment.substr(0, question);
  const auto slash = body.find('/');
  const auto authority = body.substr(0, slash);
  const auto path = slash == std::string_view::npos ? std::string_view{} : body.substr(slash);
  // The last "@" is used, so a password that itself holds one is hidden whole: "p@ss@host" becomes
  // "***@host".
  const auto at = authority.rfind('@');
  const auto lower = ascii_lower(scheme);
  // Applies only without an "@"; an ss link with user information takes the general way below. The
  // query is dropped with the body, and only the fragment, the link's name, survives.
  if (at == std::string_view::npos && (lower == "vmess" || lower == "ss" || lower == "ssr") && !body.empty())
    return "***" + std::string(fragment);
  // substr(at) keeps the "@" itself. For trojan, "pw@h:443?psk=x#n" comes out as
  // "***@h:443?psk=***#n".
  std::string out = at == std::string_view::npos ? std::string(authority) : "***" + std::string(authority.substr(at));
  out += path;
  if (question != std::string_view::npos) (out += '?') += masked_query(before_fragment.substr(question + 1));
  out += fragment;
  return out;
}

// The text with the credentials of every "scheme://…" link in it masked, as
// the skipped-nodes report sends it on. Masked before any cut: a cut before
// the "@" would leave the credential whole.
std::string masked_credentials(std::string_view text) {
  std::string out;
  // `done` marks how much of the text has been written out and `from` where the next search
  // starts. They part when a "://" has no scheme before it: the search moves on while the text
  // waits to be copied.
  std::size_t done = 0;
  std::size_t from = 0;
  while (true) {
    const auto marker = text.find("://", from);
    if (marker == std::string_view::npos) break;
    auto start = marker;
    while (start > done && is_scheme_char(text[start - 1])) --start;
    while (start < marker && !is_ascii_letter(text[start])) ++start;
    if (start == marker) {
      from = marker + 3;
      continue;
    }
    // The link runs to the next ASCII white space or the end of the text, so a further "://"
    // inside it is part of the same link.
    auto end = marker + 3;
    while (end < text.size() && !is_text_space(text[end])) ++end;
    // Copies the plain text along with the scheme and "://"; the masked rest follows, so nothing
    // is lost or written twice.
    out += text.substr(done, marker + 3 - done);
    out += masked_link_rest(text.substr(start, marker - start), text.substr(marker + 3, end - marker - 3));
    done = from = end;
  }
  out += text.substr(done);
  return out;
}

std::string url_display(const std::string& stored) {
  auto url = parse_url(stored);
  if (!url) {
    // Text that is not a URL may still hold links, so it is masked first and cut second. `head` is
    // a view into `masked`, and equal sizes mean that nothing was cut, so no ellipsis is added.
    const auto masked = masked_credentials(stored);
    const auto head = utf8_prefix(masked, k_max_text_display);
    if (head.size() == masked.size()) return masked;
    return std::string(head) + std::string(k_ellipsis);
  }
  std::string display = url->scheme + "://" + url->host.value_or("?");
  auto path = normalized_path(url->path, is_special_scheme(url->scheme));
  if (path.size() > k_max_path_bytes) path = path.substr(0, k_max_path_bytes) + std::string(k_ellipsis);
  display += path;
  // Only the presence of a query is shown, as its values may hold a token.
  if (url->query) display += "?" + std::string(k_ellipsis);
  return display;
}

// Shows the last name of the path: "/home/configs/" gives "configs". The loop stops at one
// character, so "/" survives, yields an empty name and falls back to the path as stored, as do "."
// and "..".
std::string file_display(const std::string& path) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return path;
  return std::string(name);
}

// Shows the first line that is not blank, walking over a view so that a large paste is not copied.
// Masking comes before the cut to 48 characters. Text of blank lines alone, or none at all, gets
// the fixed label.
std::string text_display(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = trim_unicode_space(text.substr(0, newline));
    if (!line.empty()) return truncate_chars(masked_credentials(line), k_max_text_display);
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return "pasted config";
}

std::string link_display(const std::optional<std::string>& uri) {
  if (!uri) return "manual node";
  const auto link = trim_unicode_space(*uri);
  const auto marker = link.find("://");
  if (marker == std::string_view::npos) return truncate_chars(link, k_max_link_display);
  const auto scheme = link.substr(0, marker);
  auto authority = link.substr(marker + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos)
    return fmt::format("{}://{}", scheme, authority.substr(at + 1));
  // Without user information the body itself may be the credential (vmess,
  // whole-body ss): show the server the link names instead.
  auto node = parse_share_link(link);
  // An unreadable link shows its scheme alone, so a body that may be a credential stays out of the
  // label.
  if (!node) return fmt::format("{}://{}", scheme, k_ellipsis);
  return fmt::format("{}://{}", scheme, join_host_port(node->server, node->port));
}

// A flat form of the source variant: fields that do not belong to the source's kind stay empty. A
// custom config fills both `content` and `custom_kind`, and a node entered by hand may leave even
// `uri` empty.
struct SourceFields {
  std::string kind;
  std::optional<CustomConfigKind> custom_kind;
  std::optional<std::string> url;
  std::optional<std::string> path;
  std::optional<std::string> content;
  std::optional<std::string> uri;
};

SourceFields source_fields(const SubscriptionSource& source) {
  SourceFields fields{.kind = std::string(subscription_source_kind(source))};
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        // The branches must be `if constexpr`, since each alternative has different members and
        // the body is compiled once for each. The last branch takes whatever is left, so a new
        // alternative without `content` and `kind` would not compile until it gets its own branch.
        if constexpr (std::is_same_v<S, subscription_source::Url>) {
          fields.url = s.url;
        } else if constexpr (std::is_same_v<S, subscription_source::File>) {
          fields.path = s.path;
        } else if constexpr (std::is_same_v<S, subscription_source::Text>) {
          fields.content = s.content;
        } else if constexpr (std::is_same_v<S, subscription_source::Node>) {
          fields.uri = s.uri;
        } else {
          fields.content = s.content;
          fields.custom_kind = s.kind;
        }
      },
      source);
  return fields;
}

}  // namespace

std::string source_display(const SubscriptionSource& source) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, subscription_source::Url>) {
          return url_display(s.url);
        } else if constexpr (std::is_same_v<S, subscription_source::File>) {
          return file_display(s.path);
        } else if constexpr (std::is_same_v<S, subscription_source::Text>) {
          return text_display(s.content);
        } else if constexpr (std::is_same_v<S, subscription_source::Node>) {
          return link_display(s.uri);
        } else {
          // Custom configs show only the name of their kind, so none of their content reaches the
          // label.
          return std::string(custom_config_kind_name(s.kind));
        }
      },
      source);
}

SubscriptionSummary subscription_source_summary(const Subscription& subscription) {
  // The kind alone: the source's own text (megabytes for a pasted list) is not shown.
  const auto* custom = std::get_if<subscription_source::Custom>(&subscription.source);
  // An interval of 0 is reported as 1, so the reader sees at least one minute; the stored value is
  // not changed.
  return SubscriptionSummary{
      .id = subscription.id,
      .name = subscription.name,
      .source_kind = std::string(subscription_source_kind(subscription.source)),
      .source_display = source_display(subscription.source),
      .custom_kind = custom ? std::optional<CustomConfigKind>(custom->kind) : std::nullopt,
      .last_update = subscription.last_update,
      .node_count = subscription.node_count,
      .enabled = subscription.enabled,
      .format = subscription.format,
      .skipped_count = subscription.skipped_count,
      .auto_update = subscription.auto_update,
      .auto_update_interval_min = std::max<std::uint32_t>(subscription.auto_update_interval_min, 1),
      .traffic = subscription.traffic};
}

// Unlike the summary, this carries the source's text whole and unmasked, credentials included, so
// the result should not be used where only a label is wanted.
SubscriptionDetail subscription_view(const Subscription& subscription) {
  // A local copy of the source's strings, which is why they can be moved out below while the
  // subscription stays intact.
  auto fields = source_fields(subscription.source);
  return SubscriptionDetail{
      .id = subscription.id,
      .name = subscription.name,
      .source_kind = std::move(fields.kind),
      .custom_kind = fields.custom_kind,
      .url = std::move(fields.url),
      .path = std::move(fields.path),
      .content = std::move(fields.content),
      .uri = std::move(fields.uri),
      .last_update = subscription.last_update,
      .node_count = subscription.node_count,
      .enabled = subscription.enabled,
      .format = subscription.format,
      .skipped_count = subscription.skipped_count,
      .via_proxy = subscription.via_proxy,
      .auto_update = subscription.auto_update,
      .auto_update_interval_min = std::max<std::uint32_t>(subscription.auto_update_interval_min, 1),
      .traffic = subscription.traffic,
      .user_agent = subscription.user_agent};
}

}  // namespace brevanto::subscription
