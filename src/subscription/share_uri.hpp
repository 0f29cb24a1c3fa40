// Share links read as URLs, the way the URL standard reads them where it
// matters to share links: the user part ends at the last "@", an IPv6 host
// keeps its square brackets, and a port written in the link is kept even when
// it is the scheme's standard port. Text in, parts out; no I/O.
#pragma once
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brevanto::subscription {

struct LinkUrl {
  std::string scheme;                   // ASCII lower-case
  std::string username;                 // as written, escapes kept; empty when none
  std::optional<std::string> password;  // as written; absent when none or empty
  // Absent when the link has no authority or an empty host. An IPv6 address is
  // written in brackets in its canonical form; http and https domains are
  // lower-cased; a non-ASCII name is given in its ASCII (IDNA) form.
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;    // as written
  std::string path;                     // as written
  std::optional<std::string> query;     // after "?", as written
  std::optional<std::string> fragment;  // after "#", as written
};

// Fails with the URL reader's message ("invalid port number", "invalid IPv6
// address", ...). Tabs and line breaks inside the text are ignored.
std::expected<LinkUrl, std::string> parse_url(std::string_view text);

// Every "%" with two hex digits becomes its byte; other "%" and "+" stay. When
// the result is not valid UTF-8 the input is returned unchanged.
std::string percent_decode_text(std::string_view text);
// The same for a text the caller gives up, which comes back as it is when it
// has no "%" (most user parts have none): no copy.
std::string percent_decode_owned(std::string text);

}  // namespace brevanto::subscription
