#include "subscription/subscription_view.hpp"

#include <fmt/format.h>

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "subscription/share_link.hpp"
#include "subscription/share_uri.hpp"

namespace brevanto::subscription {
namespace {

constexpr std::string_view k_ellipsis = "\xE2\x80\xA6";  // "…"
constexpr std::size_t k_max_path_bytes = 24;
constexpr std::size_t k_max_text_display = 48;
constexpr std::size_t k_max_link_display = 40;

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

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
      encoded += fmt::format("%{:02X}", c);
    } else {
      encoded.push_back(ch);
    }
  }
  if (!special) return encoded;

  std::vector<std::string_view> segments;
  std::string_view rest = encoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  bool trailing_slash = false;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    const bool last = slash == std::string_view::npos;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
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
  if (out.empty() || trailing_slash) out += '/';
  return out;
}

std::string url_display(const std::string& stored) {
  auto url = parse_url(stored);
  if (!url) {
    const auto head = utf8_prefix(stored, k_max_text_display);
    if (head.size() == stored.size()) return stored;
    return std::string(head) + std::string(k_ellipsis);
  }
  std::string display = url->scheme + "://" + url->host.value_or("?");
  auto path = normalized_path(url->path, is_special_scheme(url->scheme));
  if (path.size() > k_max_path_bytes) path = path.substr(0, k_max_path_bytes) + std::string(k_ellipsis);
  display += path;
  if (url->query) display += "?" + std::string(k_ellipsis);
  return display;
}

std::string file_display(const std::string& path) {
  std::string_view rest = path;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  const auto slash = rest.rfind('/');
  const auto name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return path;
  return std::string(name);
}

std::string text_display(std::string_view text) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    const auto line = trim_unicode_space(text.substr(0, newline));
    if (!line.empty()) return truncate_chars(line, k_max_text_display);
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
  if (!node) return fmt::format("{}://{}", scheme, k_ellipsis);
  const bool bare_v6 = node->server.find(':') != std::string::npos && !node->server.starts_with('[');
  return bare_v6 ? fmt::format("{}://[{}]:{}", scheme, node->server, node->port)
                 : fmt::format("{}://{}:{}", scheme, node->server, node->port);
}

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
          return std::string(custom_config_kind_name(s.kind));
        }
      },
      source);
}

SubscriptionSummary subscription_source_summary(const Subscription& subscription) {
  const auto fields = source_fields(subscription.source);
  return SubscriptionSummary{
      .id = subscription.id,
      .name = subscription.name,
      .source_kind = fields.kind,
      .source_display = source_display(subscription.source),
      .custom_kind = fields.custom_kind,
      .last_update = subscription.last_update,
      .node_count = subscription.node_count,
      .enabled = subscription.enabled,
      .format = subscription.format,
      .skipped_count = subscription.skipped_count,
      .auto_update = subscription.auto_update,
      .auto_update_interval_min = std::max<std::uint32_t>(subscription.auto_update_interval_min, 1),
      .traffic = subscription.traffic};
}

SubscriptionDetail subscription_view(const Subscription& subscription) {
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
