/*
 * Turns raw launch arguments and opened links into a bounded list of normalized URLs and hands it
 * to the page. Texts pass through normalize_url, then the size and count limits; command-line
 * arguments are also filtered by scheme. While the program runs, the list is stored in the state,
 * the window shown and the event sent, in that order. Links from start-up are only announced,
 * after a delay, on a thread of their own.
 */
#include "desktop/deep_link.hpp"

#include <chrono>
#include <thread>

#include "app/app_context.hpp"
#include "app/app_handle.hpp"
#include "app/bridge_events.hpp"
#include "app/state.hpp"
#include "base/ascii.hpp"
#include "desktop/window_ctrl.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"
#include "platform/single_instance.hpp"

namespace brevanto {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Which bytes a part of the URL writes percent-encoded.
enum class Part { Path, Query, Fragment };

// "%" is left alone, so existing escapes survive and normalizing a second time changes nothing;
// links from a second launch do go through twice. A space becomes %20 everywhere, while "{"
// becomes %7B only in the path.
bool needs_encoding(unsigned char c, Part part) {
  if (c <= 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"':
    case '<':
    case '>': return true;
    case '`': return part != Part::Query;
    case '{':
    case '}': return part == Part::Path;
    default: return false;
  }
}

void append_encoded(std::string& out, std::string_view s, Part part) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, part)) {
      out += '%';
      out += k_hex[c >> 4];
      out += k_hex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

// The authority of "scheme://authority/...": refuse host characters no URL
// parser accepts and a port that is not a number up to 65535.
bool authority_ok(std::string_view authority) {
  // The last "@" ends the user part, so an earlier one belongs to it and only what follows is
  // checked as host and port.
  auto at = authority.rfind('@');
  auto hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::string_view port;
  if (hostport.starts_with('[')) {
    auto close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    auto rest = hostport.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else {
    auto colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      port = hostport.substr(colon + 1);
      hostport = hostport.substr(0, colon);
    }
    for (char c : hostport) {
      const auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || u == 0x7F || c == '<' || c == '>' || c == '\\' || c == '^' || c == '|' || c == '[' ||
          c == ']' || c == '@') {
        return false;
      }
    }
  }
  // At most five digits keeps the sum below 100000, so it cannot overflow. "65535" passes, "65536"
  // fails the final comparison, and an empty port counts as 0 and passes.
  if (port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

}  // namespace

std::optional<std::string> normalize_url(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back())) text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  // Done before any splitting, so a line break inside the scheme or host does not affect the
  // checks below.
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }

  const auto colon = cleaned.find(':');
  // A scheme needs at least one character and must begin with a letter; the loop below checks the
  // rest of it.
  if (colon == std::string::npos || colon == 0 || !is_alpha(cleaned[0])) return std::nullopt;
  std::string out;
  out.reserve(cleaned.size() + 16);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = cleaned[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    out += ascii_lower(c);
  }
  out += ':';

  std::string_view rest = std::string_view(cleaned).substr(colon + 1);
  std::string_view fragment, query;
  bool has_fragment = false, has_query = false;
  // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to the
  // fragment: "a:b#c?d" has fragment "c?d" and no query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
    has_fragment = true;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // Remembered apart from the text so that an empty query keeps its mark: "a:b?" comes back as
    // "a:b?".
    has_query = true;
  }
  if (rest.starts_with("//")) {
    auto after = rest.substr(2);
    // Query and fragment are already gone, so the authority ends at the next "/" or at the end of
    // the text.
    if (!authority_ok(after.substr(0, after.find('/')))) return std::nullopt;
  }
  append_encoded(out, rest, Part::Path);
  if (has_query) {
    out += '?';
    append_encoded(out, query, Part::Query);
  }
  if (has_fragment) {
    out += '#';
    append_encoded(out, fragment, Part::Fragment);
  }
  return out;
}

std::vector<std::string> url_texts(std::span<const std::string> raw) {
  std::vector<std::string> out;
  for (const auto& r : raw) {
    if (auto t = normalize_url(r)) out.push_back(std::move(*t));
  }
  return out;
}

std::vector<std::string> limit_deep_link_texts(std::vector<std::string> texts) {
  std::vector<std::string> out;
  for (auto& t : texts) {
    // Sizes are taken after encoding, which can triple a text: 3000 inner spaces become 9000 bytes
    // and are dropped. An oversized text does not use up one of the eight places.
    if (t.size() > k_max_deep_link_bytes) continue;
    if (out.size() == k_max_deep_links) break;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> launch_urls(std::span<const std::string> args) {
  std::vector<std::string> out;
  for (const auto& a : args) {
    auto text = normalize_url(a);
    if (!text) continue;
    // Needed because normalize_url accepts any scheme: a path such as "C:\dir" passes it as a URL
    // with scheme "c".
    if (is_registered_scheme(std::string_view(*text).substr(0, text->find(':')))) out.push_back(std::move(*text));
  }
  return out;
}

std::vector<std::string> startup_deep_link_texts(std::span<const std::string> launch) {
  return limit_deep_link_texts(url_texts(launch));
}

std::string deep_link_payload(std::span<const std::string> urls) {
  std::string out = "[";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    if (i) out += ',';
    json::append_json_string(out, urls[i]);
  }
  out += ']';
  return out;
}

void on_deep_link(AppHandle& app, std::span<const std::string> urls) {
  auto texts = limit_deep_link_texts(url_texts(urls));
  // Reached when no text parses or all are too long; the caller's window is then not shown from
  // here.
  if (texts.empty()) return;
  append_app_log(LogLevel::Info, "deep-link", "queued " + std::to_string(texts.size()) + " URL(s)");
  // Stored before the event goes out, so the list is already in the state when the page reacts.
  // Without a state only the event carries the links.
  if (auto* state = app.state()) set_pending_import_urls(*state, texts);
  show_main_window(app);
  app.emit(k_deep_link_urls_event, deep_link_payload(texts));
}

void on_second_instance(AppHandle& app, const platform::SecondLaunch& launch) {
  // Only a command line of exactly one URL of our schemes is a deep link;
  // anything else just brings the window forward.
  if (launch.args.size() == 1) {
    auto urls = launch_urls(launch.args);
    if (!urls.empty()) on_deep_link(app, urls);
  }
  // Also needed after a deep link, since on_deep_link returns early when its limits leave nothing.
  show_main_window(app);
}

void announce_startup_deep_links(AppHandle& app, std::vector<std::string> urls) {
  // Blocks the calling thread, so this must not run on the one that serves the window. The list is
  // sent as given; limits have to be applied before.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  show_main_window(app);
  app.emit(k_deep_link_urls_event, deep_link_payload(urls));
}

}  // namespace brevanto
