/*
 * Tidies short texts before they are compared or parsed; proxy_server_entries chains the splitter
 * with value_after_equals_lower, while the other functions stand alone.
 */
#include "subscription/text_util.hpp"

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"

namespace brevanto::subscription {
std::string_view trim_input_text(std::string_view text) {
  constexpr std::string_view k_bom = "\xEF\xBB\xBF";
  // Trimming repeats after each removed mark, because white space or a second mark may follow it.
  // The result is a view into the caller's bytes, so those must outlive it.
  text = trim_unicode_space(text);
  while (text.starts_with(k_bom)) text = trim_unicode_space(text.substr(k_bom.size()));
  return text;
}

std::vector<std::string> split_trimmed_non_empty(std::string_view text, std::string_view separators) {
  return split_trimmed(text, separators, trim_unicode_space);
}

std::vector<std::string> collect_trimmed_non_empty(std::span<const std::string> texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    const auto trimmed = trim_unicode_space(text);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

std::string normalize_domain(std::string_view domain) {
  auto text = trim_unicode_space(domain);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return ascii_lower(text);
}

std::optional<std::string> value_after_equals_lower(std::string_view entry) {
  const auto trimmed = trim_unicode_space(entry);
  if (trimmed.empty()) return std::nullopt;
  const auto eq = trimmed.find('=');
  const auto value = eq == std::string_view::npos ? trimmed : trimmed.substr(eq + 1);
  return ascii_lower(trim_unicode_space(value));
}

std::vector<std::string> proxy_server_entries(std::string_view text) {
  std::vector<std::string> out;
  // The dereference relies on the splitter dropping blank pieces, the one input that yields
  // nothing: "http=A:80;;https=" gives "a:80" and an empty text.
  for (const auto& piece : split_trimmed_non_empty(text, ";")) out.push_back(*value_after_equals_lower(piece));
  return out;
}

}  // namespace brevanto::subscription
