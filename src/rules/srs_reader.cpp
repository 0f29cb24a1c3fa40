/*
 * Turns a binary SRS rule set into JSON rules and an item count. parse_srs checks the header,
 * inflates the rest and lets one SrsReader walk the body; read_rule recurses through logical rules
 * and hands each item of a plain rule to read_item. With keep_rules off the same bytes are read
 * and checked, but the rules are not kept, only counted. The reader's cursor views the inflated
 * string, which must therefore outlive it, and the first error ends the parse. srs_to_source_json
 * afterwards wraps the kept rules with the version.
 */
#include "rules/srs_reader.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "rules/domain_matcher.hpp"
#include "rules/srs_cursor.hpp"

namespace brevanto::rules {
namespace {

using Fail = std::unexpected<std::string>;

// The outermost rule has depth 0, so a plain rule may sit inside at most eight logical rules.
constexpr std::uint8_t k_max_depth = 8;
constexpr std::size_t k_inflate_input_chunk = 32 * 1024;
constexpr std::string_view k_too_many_items = "SRS 条目数量过多";

Fail srs_fail(std::string_view text) { return Fail(std::string(text)); }

}  // namespace

std::expected<std::string, std::string> inflate_srs_body(std::string_view compressed, std::uint64_t cap) {
  // Zeroed fields make zlib use its default allocators; inflateInit reads them, so this must come
  // first.
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return srs_fail("SRS zlib 数据损坏: inflateInit failed");
  // Ends the zlib state on each return below. It is set up only after inflateInit succeeded, since
  // before that there is nothing to release.
  struct End {
    z_stream& z;
    ~End() { inflateEnd(&z); }
  } end{z};

  // The one byte beyond cap tells a body of exactly cap bytes, which is accepted, from a longer
  // one. cap must be below the largest 64-bit value, or the sum wraps to 0.
  const std::uint64_t limit = cap + 1;
  std::string out;
  std::size_t fed = 0;
  std::uint64_t produced = 0;
  for (;;) {
    if (z.avail_in == 0 && fed < compressed.size()) {
      const std::size_t n = std::min(k_inflate_input_chunk, compressed.size() - fed);
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data() + fed));
      z.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    if (produced == out.size()) {
      // Starts at 64 KiB and doubles, clipped to the limit. The buffer always gains room here,
      // because output that reached the limit has already been refused.
      const std::uint64_t grown = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(64 * 1024, out.size() * 2));
      out.resize(grown);
    }
    // Set anew each round, because the resize may have moved the buffer.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    // zlib counts output room in a uInt, so one call is offered at most 1 GiB.
    z.avail_out = static_cast<uInt>(std::min<std::uint64_t>(out.size() - produced, 1u << 30));
    const uInt before = z.avail_out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    produced += before - z.avail_out;
    if (produced > cap) return srs_fail("SRS 解压后数据过大");
    if (rc == Z_STREAM_END) break;
    // No progress was possible. With all input fed the stream is cut short, which also covers
    // empty input; otherwise the next round supplies more input or room.
    if (rc == Z_BUF_ERROR) {
      if (z.avail_in == 0 && fed >= compressed.size()) return srs_fail("SRS zlib 数据损坏: unexpected end of stream");
      continue;
    }
    if (rc != Z_OK) {
      // zlib leaves msg null for some results, among them a request for a preset dictionary, so a
      // text is chosen here.
      std::string why = z.msg ? z.msg : (rc == Z_NEED_DICT ? "preset dictionary required" : "inflate failed");
      return Fail("SRS zlib 数据损坏: " + why);
    }
  }
  out.resize(produced);
  return out;
}

namespace {

std::string hex_text(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

// Needs at least 4 bytes; the cast keeps bytes from 128 up from printing as negative numbers.
std::string ipv4_text(std::string_view b) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(static_cast<unsigned char>(b[i]));
  }
  return out;
}

// RFC 5952: lower-case hex without leading zeros, the longest run of two or
// more zero groups (the first of equal runs) as "::", IPv4-mapped addresses
// with a dotted tail.
std::string ipv6_text(std::string_view b) {
  std::array<unsigned, 8> g{};
  for (int i = 0; i < 8; ++i) {
    g[i] = (static_cast<unsigned char>(b[2 * i]) << 8) | static_cast<unsigned char>(b[2 * i + 1]);
  }
  const bool mapped = g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xFFFF;
  // The last 4 of the 16 bytes hold the IPv4 address.
  if (mapped) return "::ffff:" + ipv4_text(b.substr(12));
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1. A lone zero group is never shortened.
    if (j - i > best_len && j - i >= 2) best = i, best_len = j - i;
    i = j;
  }
  static constexpr char digits[] = "0123456789abcdef";
  auto group = [&](unsigned v) {
    std::string s;
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned d = (v >> shift) & 0xF;
      // The last digit is written even when it is zero, so a zero group gives "0" and not an empty
      // text.
      if (d || started || shift == 0) s += digits[d], started = true;
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Together with the loop's own step this skips the whole run; without a run best stays -1
      // and never matches.
      i += best_len - 1;
      continue;
    }
    // No separator after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += group(g[i]);
  }
  return out;
}

// The length comes from the data and is not restricted: anything but 4 or 16 bytes is shown as
// plain hex instead of failing, and an empty address gives an empty text.
std::string address_text(std::string_view bytes) {
  if (bytes.size() == 4) return ipv4_text(bytes);
  if (bytes.size() == 16) return ipv6_text(bytes);
  return hex_text(bytes);
}

struct ItemRead {
  std::uint64_t count = 0;
  bool one_entry = false;  // the whole rule then counts as one item
};

// Holds the state of one parse. With keep_rules on, each successful read_rule leaves exactly one
// more value on finished, which is what lets a logical rule collect its sub-rules from there.
class SrsReader {
 public:
  SrsReader(std::string_view body, bool keep_rules) : cursor(body), keep_rules(keep_rules) {}

  SrsCursor cursor;
  bool keep_rules;
  std::vector<json::Value> finished;  // a stack: logical rules take their sub-rules off the end
  bool has_ad_guard = false;
  std::uint64_t ad_guard_total = 0;

  std::expected<std::uint64_t, std::string> read_rule(std::uint8_t depth);

 private:
  std::expected<ItemRead, std::string> read_item(std::uint8_t type, json::Value& rule);
  std::expected<std::string, std::string> read_address();
  std::expected<std::string, std::string> read_prefix();
  std::expected<std::uint64_t, std::string> read_ip_set(json::Value& rule, const char* key);
};

std::expected<std::string, std::string> SrsReader::read_address() {
  auto len = cursor.read_uvarint();
  if (!len) return Fail(len.error());
  auto bytes = cursor.read_raw(*len);
  if (!bytes) return Fail(bytes.error());
  return address_text(*bytes);
}

std::expected<std::string, std::string> SrsReader::read_prefix() {
  auto address = read_address();
  if (!address) return address;
  auto bits = cursor.read_byte();
  if (!bits) return Fail(bits.error());
  return *address + "/" + std::to_string(*bits);
}

// Layout: a version byte, a big-endian 64-bit count, then a first and a last address for each
// range. The result is the number of ranges, not of addresses.
std::expected<std::uint64_t, std::string> SrsReader::read_ip_set(json::Value& rule, const char* key) {
  auto version = cursor.read_byte();
  if (!version) return Fail(version.error());
  if (*version != 1) return srs_fail("SRS 数据损坏: 不支持的 IP 集版本");
  // Makes the unchecked dereference on the next line valid.
  if (cursor.left() < 8) return srs_fail(k_srs_truncated);
  const std::uint64_t ranges = *cursor.read_be64();
  if (ranges > cursor.left() / 4 + 1) return srs_fail("SRS 数据损坏: IP 段数量超出数据范围");
  json::Value texts = json::Value::array();
  for (std::uint64_t i = 0; i < ranges; ++i) {
    auto first = read_address();
    if (!first) return Fail(first.error());
    auto last = read_address();
    if (!last) return Fail(last.error());
    if (keep_rules) texts.push_back(*first == *last ? std::move(*first) : *first + "-" + *last);
  }
  if (keep_rules) rule[key] = std::move(texts);
  return ranges;
}

// Reads the payload of one item whose type byte is already consumed, stores it in rule under the
// key for that type, and answers how many entries it counts for. The table is indexed by type, so
// its order must not change; slot 2 is blank because that type fills two keys of its own.
std::expected<ItemRead, std::string> SrsReader::read_item(std::uint8_t type, json::Value& rule) {
  static constexpr std::array<const char*, 23> keys = {
      "query_type",       "network",         "",
      "domain_keyword",   "domain_regex",    "source_ip_cidr",
      "ip_cidr",          "source_port",     "source_port_range",
      "port",             "port_range",      "process_name",
      "process_path",     "package_name",    "wifi_ssid",
      "wifi_bssid",       "ad_guard_domain", "process_path_regex",
      "network_type",     "network_is_expensive", "network_is_constrained",
      "network_interface_address", "default_interface_address"};
  // Must come before the table lookup, which has 23 slots.
  if (type > 22) return Fail("未知的规则条目类型: " + std::to_string(type));
  const char* key = keys[type];
  switch (type) {
    case 0: case 7: case 9: {
      auto list = cursor.read_u16_list();
      if (!list) return Fail(list.error());
      if (keep_rules) rule[key] = *list;
      return ItemRead{list->size()};
    }
    case 1: case 3: case 4: case 8: case 10: case 11: case 12: case 13: case 14: case 15: case 17: {
      auto list = cursor.read_string_list();
      if (!list) return Fail(list.error());
      // Taken before the list is moved into the rule.
      const std::uint64_t n = list->size();
      if (keep_rules) rule[key] = std::move(*list);
      return ItemRead{n};
    }
    case 2: case 16: {
      if (type == 16) has_ad_guard = true;
      auto matcher = read_srs_domain_matcher(cursor);
      if (!matcher) return Fail(matcher.error());
      const std::uint64_t names = srs_matcher_name_count(*matcher);
      if (type == 16) {
        // Saturates instead of wrapping, so parse_srs still sees an excessive total and refuses
        // it.
        ad_guard_total = ad_guard_total > UINT64_MAX - names ? UINT64_MAX : ad_guard_total + names;
        if (keep_rules) rule[key] = srs_ad_guard_lines(*matcher);
      } else if (keep_rules) {
        auto lists = srs_domain_matcher_lists(*matcher);
        rule["domain"] = std::move(lists.domain);
        rule["domain_suffix"] = std::move(lists.domain_suffix);
      }
      return ItemRead{names};
    }
    case 5: case 6: {
      auto ranges = read_ip_set(rule, key);
      if (!ranges) return Fail(ranges.error());
      return ItemRead{*ranges};
    }
    case 18: {
      auto bytes = cursor.read_bytes();
      if (!bytes) return Fail(bytes.error());
      if (keep_rules) {
        json::Value types = json::Value::array();
        // Widened so that each byte becomes a JSON number.
        for (unsigned char b : *bytes) types.push_back(static_cast<unsigned>(b));
        rule[key] = std::move(types);
      }
      return ItemRead{bytes->size()};
    }
    // These types have no payload: their presence is the value, so the cursor does not move.
    case 19: case 20:
      if (keep_rules) rule[key] = json::Value::array({true});
      return ItemRead{1};
    case 21: {
      auto entries = cursor.read_uvarint();
      if (!entries) return Fail(entries.error());
      if (*entries > cursor.left() + 1) return srs_fail("SRS 数据损坏: 地址映射超出数据范围");
      json::Value objects = json::Value::array();
      std::uint64_t count = 0;
      for (std::uint64_t i = 0; i < *entries; ++i) {
        auto kind = cursor.read_byte();
        if (!kind) return Fail(kind.error());
        auto m = cursor.read_uvarint();
        if (!m) return Fail(m.error());
        if (*m > cursor.left() + 1) return srs_fail("SRS 数据损坏: 地址数量超出数据范围");
        json::Value prefixes = json::Value::array();
        for (std::uint64_t k = 0; k < *m; ++k) {
          auto prefix = read_prefix();
          if (!prefix) return Fail(prefix.error());
          if (keep_rules) prefixes.push_back(std::move(*prefix));
        }
        if (keep_rules) objects.push_back(json::Value::object({{std::to_string(*kind), std::move(prefixes)}}));
        // A mapping without prefixes still counts as one: entries with 3 and 0 prefixes give 4.
        // The flag returned below then makes read_rule count the whole rule as 1.
        count += std::max<std::uint64_t>(*m, 1);
      }
      if (keep_rules) rule[key] = std::move(objects);
      return ItemRead{count, true};
    }
    case 22: {
      auto n = cursor.read_uvarint();
      if (!n) return Fail(n.error());
      if (*n > cursor.left() + 1) return srs_fail("SRS 数据损坏: 地址数量超出数据范围");
      json::Value prefixes = json::Value::array();
      for (std::uint64_t k = 0; k < *n; ++k) {
        auto prefix = read_prefix();
        if (!prefix) return Fail(prefix.error());
        if (keep_rules) prefixes.push_back(std::move(*prefix));
      }
      if (keep_rules) rule[key] = std::move(prefixes);
      return ItemRead{std::max<std::uint64_t>(*n, 1)};
    }
  }
  // Not reached, since the switch handles every type up to 22; it gives the function a return on
  // all paths.
  return Fail("未知的规则条目类型: " + std::to_string(type));
}

// Reads one rule and answers its item count, which is at least 1. A plain rule adds up its items,
// so 3 domain names and 2 ports give 5; a logical rule counts as 1 whatever it contains.
std::expected<std::uint64_t, std::string> SrsReader::read_rule(std::uint8_t depth) {
  // Deeper nesting only serves to make the reader work; the cap also bounds
  // the recursion.
  if (depth > k_max_depth) return srs_fail("SRS 数据损坏: 逻辑规则嵌套过深");
  auto kind = cursor.read_byte();
  if (!kind) return Fail(kind.error());
  if (*kind == 0) {
    json::Value rule = json::Value::object();
    std::uint64_t sum = 0;
    bool one_entry = false;
    for (;;) {
      auto type = cursor.read_byte();
      if (!type) return Fail(type.error());
      // 0xFF ends the item list and is no item type, so it has to be caught before read_item.
      if (*type == 0xFF) break;
      // A type that occurs twice replaces the value stored earlier, while both counts enter the
      // sum.
      auto item = read_item(*type, rule);
      if (!item) return Fail(item.error());
      sum = sum > UINT64_MAX - item->count ? UINT64_MAX : sum + item->count;
      one_entry = one_entry || item->one_entry;
    }
    auto invert = cursor.read_byte();
    if (!invert) return Fail(invert.error());
    if (*invert != 0) rule["invert"] = true;
    if (keep_rules) finished.push_back(std::move(rule));
    return one_entry ? 1 : std::max<std::uint64_t>(sum, 1);
  }
  if (*kind != 1) return Fail("未知的规则类型: " + std::to_string(*kind));

  auto mode = cursor.read_byte();
  if (!mode) return Fail(mode.error());
  if (*mode > 1) return Fail("未知的逻辑规则模式: " + std::to_string(*mode));
  auto n = cursor.read_uvarint();
  if (!n) return Fail(n.error());
  if (*n == 0) return srs_fail("SRS 数据损坏: 逻辑规则无子规则");
  // The shortest rule takes 3 bytes: kind, the 0xFF end mark and the invert byte.
  if (*n > cursor.left() / 3 + 1) return srs_fail("SRS 数据损坏: 子规则数量超出数据长度");
  json::Value subs = json::Value::array();
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto sub = read_rule(static_cast<std::uint8_t>(depth + 1));
    if (!sub) return Fail(sub.error());
    if (keep_rules) {
      // Taken off right after each sub-rule is read, so subs keeps the order of the data and
      // finished is back at its earlier size before the logical rule is added.
      subs.push_back(std::move(finished.back()));
      finished.pop_back();
    }
  }
  auto invert = cursor.read_byte();
  if (!invert) return Fail(invert.error());
  if (keep_rules) {
    json::Value rule = {{"type", "logical"}, {"mode", *mode == 0 ? "and" : "or"}, {"rules", std::move(subs)}};
    if (*invert != 0) rule["invert"] = true;
    finished.push_back(std::move(rule));
  }
  return 1;
}

}  // namespace

// The header is the three letters and a version byte from 1 to 4; the zlib stream starts at the
// fifth byte. The version is only recorded and does not change how the body is read.
std::expected<SrsRuleSet, std::string> parse_srs(std::string_view data, bool keep_rules) {
  if (data.size() < 4 || data.substr(0, 3) != "SRS") return srs_fail("缺少 SRS 文件头");
  const auto version = static_cast<std::uint8_t>(data[3]);
  if (version == 0 || version > 4) return Fail("不支持的 SRS 版本: " + std::to_string(version));
  auto body = inflate_srs_body(data.substr(4), k_srs_max_body);
  if (!body) return Fail(body.error());

  SrsReader reader(*body, keep_rules);
  auto count = reader.cursor.read_uvarint();
  if (!count) return Fail(count.error());
  if (*count == 0) return srs_fail("SRS rules 为空");
  if (*count > reader.cursor.left() / 3 + 1) return srs_fail("SRS 规则数量超出数据长度");
  std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto items = reader.read_rule(0);
    if (!items) return Fail(items.error());
    // Unlike the saturating sums inside a rule, an overflow across rules is an error.
    if (sum > UINT64_MAX - *items) return srs_fail(k_too_many_items);
    sum += *items;
  }
  if (!reader.cursor.at_end()) return srs_fail("SRS 数据末尾存在多余字节");
  // Once an ad_guard_domain item was seen anywhere, even inside a logical rule, only those names
  // count: 5 of them beside 3 ports give 5. An empty item still gives 1.
  const std::uint64_t total = reader.has_ad_guard ? std::max<std::uint64_t>(reader.ad_guard_total, 1) : sum;
  if (total > UINT32_MAX) return srs_fail(k_too_many_items);

  SrsRuleSet set;
  set.version = version;
  set.rule_count = static_cast<std::uint32_t>(total);
  set.has_ad_guard = reader.has_ad_guard;
  // Otherwise rules stays unset, which srs_to_source_json tests for.
  if (keep_rules) set.rules = std::move(reader.finished);
  return set;
}

// Appends to out in document order and descends through "rules", so entries nested in logical
// rules are found too. Values of an unexpected kind are skipped.
void collect_ad_guard_domains(const json::Value& value, std::vector<std::string>& out) {
  if (!value.is_object()) return;
  if (auto it = value.find("ad_guard_domain"); it != value.end() && it->is_array()) {
    for (const auto& e : *it)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  if (auto it = value.find("rules"); it != value.end() && it->is_array()) {
    for (const auto& rule : *it) collect_ad_guard_domains(rule, out);
  }
}

// A set with ad_guard_domain entries becomes a single rule holding all of them, without the other
// conditions, modes and invert flags. Other sets keep their rules unchanged, and a set parsed
// without keep_rules gives an empty list.
json::Value srs_to_source_json(const SrsRuleSet& set) {
  json::Value rules = json::Value::array();
  if (set.rules) {
    if (set.has_ad_guard) {
      std::vector<std::string> lines;
      for (const auto& rule : *set.rules) collect_ad_guard_domains(rule, lines);
      rules.push_back(json::Value{{"ad_guard_domain", std::move(lines)}});
    } else {
      for (const auto& rule : *set.rules) rules.push_back(rule);
    }
  }
  return json::Value{{"rules", std::move(rules)}, {"version", set.version}};
}

}  // namespace brevanto::rules
