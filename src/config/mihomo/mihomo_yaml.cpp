// The ordered YAML values of the mihomo documents and their writer. The
// writer is ours: it keeps mapping order exactly and quotes every text that
// some YAML reader would take for something else.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "config/mihomo/mihomo_parts.hpp"
#include "subscription/yaml_writer.hpp"

namespace brevanto::config {

YamlValue yaml_text(std::string_view text) { return YamlValue{std::string(text)}; }
YamlValue yaml_uint(std::uint64_t value) { return YamlValue{value}; }
YamlValue yaml_bool(bool value) { return YamlValue{value}; }

YamlValue strings_to_yaml_values(std::span<const std::string> texts) {
  YamlSequence out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(yaml_text(t));
  return YamlValue{std::move(out)};
}

YamlValue strings_to_yaml_values(std::span<const std::string_view> texts) {
  YamlSequence out;
  out.reserve(texts.size());
  for (const auto t : texts) out.push_back(yaml_text(t));
  return YamlValue{std::move(out)};
}

void yaml_set(YamlMapping& mapping, std::string_view key, YamlValue value) {
  for (auto& entry : mapping) {
    const auto* text = entry.key.as_string();
    if (text != nullptr && *text == key) {
      entry.value = std::move(value);
      return;
    }
  }
  mapping.push_back(yaml::MappingEntry{yaml_text(key), std::move(value)});
}

const YamlValue* yaml_find(const YamlMapping& mapping, std::string_view key) {
  for (const auto& entry : mapping) {
    const auto* text = entry.key.as_string();
    if (text != nullptr && *text == key) return &entry.value;
  }
  return nullptr;
}

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool plain_char(char c) {
  if (ascii_letter(c) || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '_': case '.': case '/': case '+': case '-': case ',': case '(': case ')': case '!': case '=': case '@':
      return true;
    default: return false;
  }
}

bool writes_plain(std::string_view text) {
  if (text.empty()) return false;
  const char first = text.front();
  if (!ascii_letter(first) && first != '_' && first != '/') return false;
  return std::ranges::all_of(text, plain_char) && yaml::plain_reads_as_text(text);
}

void append_text(std::string& out, std::string_view text) {
  if (writes_plain(text))
    out += text;
  else
    yaml::append_double_quoted(out, text);
}

void append_double(std::string& out, double d) {
  if (std::isnan(d)) {
    out += ".nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-.inf" : ".inf";
    return;
  }
  auto text = fmt::format("{}", d);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  out += text;
}

constexpr std::size_t k_max_simple_key = 1000;

bool is_block(const YamlValue& v) {
  const auto& u = v.untagged();
  if (const auto* m = u.as_mapping()) return !m->empty();
  if (const auto* s = u.as_sequence()) return !s->empty();
  return false;
}

// A scalar, or an empty collection in flow form.
void append_inline(std::string& out, const YamlValue& value) {
  const auto& v = value.untagged();
  if (v.is_null()) out += "null";
  else if (const auto* b = v.as_bool()) out += *b ? "true" : "false";
  else if (const auto* u = v.as_uint()) out += fmt::format("{}", *u);
  else if (const auto* i = v.as_int()) out += fmt::format("{}", *i);
  else if (const auto* d = v.as_float()) append_double(out, *d);
  else if (const auto* s = v.as_string()) append_text(out, *s);
  else if (v.as_mapping() != nullptr) out += "{}";
  else if (v.as_sequence() != nullptr) out += "[]";
}

void append_key(std::string& out, const YamlValue& key) {
  const auto& k = key.untagged();
  if (is_block(k) || k.as_mapping() != nullptr || k.as_sequence() != nullptr) {
    // The builders never make collection keys (raw entries holding them are
    // refused); should one arrive, it is written as an empty text.
    yaml::append_double_quoted(out, "");
    return;
  }
  append_inline(out, k);
}

// A non-empty collection at `indent`; `after_dash` when its first line
// continues a "- " already written.
void append_block(std::string& out, const YamlValue& value, std::size_t indent, bool after_dash) {
  const auto& v = value.untagged();
  bool first = true;
  const auto pad = [&] {
    if (!first || !after_dash) out.append(indent, ' ');
    first = false;
  };
  if (const auto* mapping = v.as_mapping()) {
    for (const auto& entry : *mapping) {
      pad();
      std::string key;
      append_key(key, entry.key);
      // A key longer than 1024 characters may not stand on its own before
      // ":"; readers take it only in the explicit "? key" form.
      if (key.size() > k_max_simple_key) {
        out += "? ";
        out += key;
        out.push_back('\n');
        out.append(indent, ' ');
      } else {
        out += key;
      }
      out.push_back(':');
      if (is_block(entry.value)) {
        out.push_back('\n');
        append_block(out, entry.value, indent + 2, false);
      } else {
        out.push_back(' ');
        append_inline(out, entry.value);
        out.push_back('\n');
      }
    }
    return;
  }
  for (const auto& item : *v.as_sequence()) {
    pad();
    out += "- ";
    if (is_block(item)) {
      append_block(out, item, indent + 2, true);
    } else {
      append_inline(out, item);
      out.push_back('\n');
    }
  }
}

}  // namespace

std::string write_yaml(const YamlValue& document) {
  std::string out;
  if (is_block(document)) {
    append_block(out, document, 0, false);
  } else {
    append_inline(out, document);
    out.push_back('\n');
  }
  return out;
}

}  // namespace brevanto::config
