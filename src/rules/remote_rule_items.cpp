/*
 * Lists a cached remote rule set one page at a time. list_remote_rule_items copies the path and
 * format out of the store, checks that the real file lies in the cache folder and has
 * parse_cache_file bring it into source JSON. remote_rule_items_from_json then splits the rules
 * into ItemSource entries, counts those that match and describes only the ones on the page. An
 * unfiltered listing ends with a second visit to the store to keep the set's count current.
 */
#include "rules/remote_rule_items.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/unicode_text.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "rules/rule_set_checks.hpp"
#include "rules/srs_reader.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/rule_set_edits.hpp"

namespace brevanto::rules {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t k_max_cache_file = 256 * 1024 * 1024;

// One value of a flat rule, or (key empty, value null) a whole rule.
struct ItemSource {
  // These point into the parsed document, so an entry is usable only while that document is alive
  // and unchanged.
  const json::Value* rule = nullptr;
  const std::string* key = nullptr;
  const json::Value* value = nullptr;
  const json::Value* invert = nullptr;
};

bool contains(const std::string& text, std::string_view query) { return text.find(query) != std::string::npos; }

// The query must already be in lower case, as only the rule's side is lowered here. Field name,
// value and invert value are searched one by one, so a match cannot span two of them. A whole rule
// is searched in its full JSON, including what its summary leaves out.
bool item_matches(std::string_view query, const ItemSource& s) {
  if (query.empty()) return true;
  if (s.key) {
    return contains(unicode_lower(*s.key), query) || contains(unicode_lower(json_value_display(*s.value)), query) ||
           (s.invert && contains(unicode_lower(json_value_display(*s.invert)), query));
  }
  return contains(unicode_lower(json::to_compact_text(*s.rule)), query);
}

std::string ascii_upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

RemoteRuleItem describe_item(std::size_t position, const ItemSource& s) {
  RemoteRuleItem item;
  item.index = static_cast<std::uint32_t>(std::min<std::uint64_t>(position + 1, UINT32_MAX));
  json::Value shown;
  if (s.key) {
    item.kind = *s.key;
    item.summary = json_value_display(*s.value);
    shown = json::Value::object();
    shown[*s.key] = *s.value;
    if (s.invert) {
      item.summary += " · invert: " + json_value_display(*s.invert);
      shown["invert"] = *s.invert;
    }
  } else if (s.rule->is_object()) {
    const json::Value& rule = *s.rule;
    const auto type = rule.find("type");
    if (type != rule.end() && type->is_string()) {
      item.kind = ascii_upper(type->get<std::string>());
    } else {
      // Without a text type, the first field other than "invert" names the rule; an object with no
      // such field stays "UNKNOWN".
      item.kind = "UNKNOWN";
      for (const auto& [key, value] : rule.items()) {
        if (key != "invert") {
          item.kind = key;
          break;
        }
      }
    }
    std::vector<std::string> parts;
    for (const auto& [key, value] : rule.items()) {
      if (key == "type") continue;
      if (parts.size() == 4) break;
      parts.push_back(key + ": " + json_value_display(value));
    }
    // The type is not among the parts but counts as shown. A type and five fields give 4 + 1 < 6
    // and so the ellipsis; a type and four fields give 4 + 1 = 5, the full size, and none.
    if (parts.size() + (type != rule.end() ? 1 : 0) < rule.size()) parts.emplace_back("…");
    for (std::size_t i = 0; i < parts.size(); ++i) item.summary += (i ? " · " : "") + parts[i];
    shown = rule;
    item.complex = true;
  } else {
    item.kind = "UNKNOWN";
    item.summary = json_value_display(*s.rule);
    shown = *s.rule;
    item.complex = true;
  }
  const std::string pretty = json::to_pretty_text(shown);
  const std::string_view kept = utf8_first_chars(pretty, k_max_raw_chars);
  item.raw = std::string(kept);
  // Both sizes are in bytes, so the comparison holds whatever the width of the characters kept.
  item.raw_truncated = kept.size() < pretty.size();
  return item;
}

std::expected<RemoteRuleItemsPage, std::string> parse_cache_file(const std::string& format, const fs::path& path,
                                                                 const std::optional<fs::path>& core,
                                                                 const RemoteRuleItemsRequest& request,
                                                                 std::chrono::milliseconds core_timeout) {
  auto bytes = read_file_limited(path, k_max_cache_file);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string query = request.query.value_or("");
  if (format != "binary") return remote_rule_items_from_json(*bytes, request.offset, request.limit, query);
  // This pass decides the route. A set with AdGuard items is parsed again and converted here, so
  // it can be listed without a core; the core is required only after that branch.
  auto checked = parse_srs(*bytes, false);
  if (!checked) return std::unexpected("SRS 解析失败: " + checked.error());
  if (checked->has_ad_guard) {
    auto full = parse_srs(*bytes, true);
    if (!full) return std::unexpected("SRS 解析失败: " + full.error());
    const std::string doc = json::to_compact_text(srs_to_source_json(*full));
    return remote_rule_items_from_json(doc, request.offset, request.limit, query);
  }
  if (!core) return std::unexpected(std::string("无法查看 SRS：sing-box 内核不可用"));
  auto source = validate_srs_with_core(*core, path, core_timeout);
  if (!source) return std::unexpected(std::move(source.error()));
  return remote_rule_items_from_json(*source, request.offset, request.limit, query);
}

// Whether `file` lies inside `dir`, component by component (both canonical).
bool lies_inside(const fs::path& file, const fs::path& dir) {
  auto f = file.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++f) {
    // Comparing components rather than text keeps "/a/cache2/x" out of "/a/cache", although the
    // one string starts with the other. The folder itself does not count as inside, hence the test
    // after the loop.
    if (f == file.end() || *f != *d) return false;
  }
  return f != file.end();
}

}  // namespace

std::string json_value_display(const json::Value& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_array()) {
    std::string out;
    std::size_t shown = 0;
    for (const auto& e : value) {
      if (shown == 5) break;
      // Nested arrays are flattened without brackets, so [[1, 2], 3] reads "1, 2, 3". The limit of
      // five applies to each array on its own.
      out += (shown++ ? ", " : "") + json_value_display(e);
    }
    if (value.size() > 5) out += " …";
    return out;
  }
  if (value.is_object()) return "{" + std::to_string(value.size()) + " 个字段}";
  return json::to_compact_text(value);
}

std::expected<RemoteRuleItemsPage, std::string> remote_rule_items_from_json(std::string_view bytes,
                                                                            std::uint32_t offset,
                                                                            std::uint32_t limit,
                                                                            std::string_view query_text) {
  auto doc = json::parse_json(bytes);
  if (!doc) return std::unexpected("无法解析远程规则缓存: " + doc.error().message());
  const auto rules = doc->is_object() ? doc->find("rules") : doc->end();
  if (!doc->is_object() || rules == doc->end() || !rules->is_array()) {
    return std::unexpected(std::string("远程规则缓存缺少 rules 数组"));
  }
  const std::string query = unicode_lower(trim_unicode_space(query_text));

  std::vector<ItemSource> sources;
  for (const auto& rule : *rules) {
    const std::size_t before = sources.size();
    // A flat {"domain": ["a", "b"], "port": 443, "invert": true} gives three items: domain a,
    // domain b and port 443. The invert value is no item of its own but goes along with each of
    // the three, since it changes what they mean.
    if (rule.is_object() && !rule_json_is_complex(rule)) {
      const auto inv = rule.find("invert");
      const json::Value* invert = inv == rule.end() ? nullptr : &*inv;
      for (auto it = rule.begin(); it != rule.end(); ++it) {
        if (it.key() == "invert") continue;
        if (it->is_array()) {
          for (const auto& e : *it) sources.push_back({&rule, &it.key(), &e, invert});
        } else {
          sources.push_back({&rule, &it.key(), &*it, invert});
        }
      }
    }
    // Nothing was added for a complex rule, a rule that is no object, or a flat one holding only
    // "invert" or empty arrays. Each still gets one entry, so no rule drops out of the listing.
    if (sources.size() == before) sources.push_back({&rule});
  }

  RemoteRuleItemsPage page;
  page.offset = offset;
  page.limit = limit == 0 ? 1 : std::min(limit, k_max_rule_items_page);
  std::uint64_t kept = 0;
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (!item_matches(query, sources[i])) continue;
    // Matches go on being counted after the page is full, because the total covers them all. With
    // offset 2, limit 2 and five matches, the third and fourth are described and the total is 5.
    // The position passed on is i, not kept, so an item has the same index under any search.
    if (kept >= offset && page.items.size() < page.limit) page.items.push_back(describe_item(i, sources[i]));
    ++kept;
  }
  page.total = static_cast<std::uint32_t>(std::min<std::uint64_t>(kept, UINT32_MAX));
  return page;
}

std::string remote_rule_items_page_json(const RemoteRuleItemsPage& page) {
  json::TextWriter w;
  w.begin_object();
  w.key("total");
  w.unsigned_int(page.total);
  w.key("offset");
  w.unsigned_int(page.offset);
  w.key("limit");
  w.unsigned_int(page.limit);
  w.key("items");
  w.begin_array();
  for (const auto& item : page.items) {
    w.begin_object();
    w.key("index");
    w.unsigned_int(item.index);
    w.key("kind");
    w.string(item.kind);
    w.key("summary");
    w.string(item.summary);
    w.key("raw");
    w.string(item.raw);
    w.key("raw_truncated");
    w.boolean(item.raw_truncated);
    w.key("complex");
    w.boolean(item.complex);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return w.take();
}

std::expected<RemoteRuleItemsPage, std::string> list_remote_rule_items(const RemoteRuleSetEnv& env,
                                                                       const RemoteRuleItemsRequest& request) {
  const bool whole = trim_unicode_space(request.query.value_or("")).empty();
  std::string local_path, format;
  {
    // Path and format are copied so that the guard can end with this block, before the slow work
    // on the file and with the core. The set pointer is not used beyond it.
    auto data = env.store.data.read();
    const RuleSet* set = storage::find_rule_set(data->rule_sets, request.id);
    if (!set) return std::unexpected(AppError::not_found(request.id).message());
    if (!set->remote) return std::unexpected(AppError::config("该规则集不是远程规则集").message());
    if (!set->remote->local_path) return std::unexpected(AppError::config("远程规则集尚未下载完成").message());
    local_path = *set->remote->local_path;
    format = set->remote->format;
  }
  std::error_code ec;
  // canonical resolves links and ".." on both sides, so the containment test sees real locations.
  // It also fails when the folder or the file does not exist.
  const fs::path cache_dir = fs::canonical(storage::remote_rule_set_cache_dir(env.data_dir), ec);
  if (ec) return std::unexpected("远程规则缓存目录不可用: " + ec.message());
  const fs::path file = fs::canonical(local_path, ec);
  if (ec) return std::unexpected("远程规则缓存不可用: " + ec.message());
  if (!lies_inside(file, cache_dir)) return std::unexpected(std::string("远程规则缓存路径无效"));
  std::optional<fs::path> core;
  if (format == "binary") core = env.core_binary();

  auto page = parse_cache_file(format, file, core, request, env.core_check_timeout);
  // A filtered total counts matches only and must not be stored as the set's count. Without a
  // filter the total is independent of offset and limit, so any page will do.
  if (!page || !whole) return page;

  bool changed = false;
  {
    auto data = env.store.data.read();
    const RuleSet* set = storage::find_rule_set(data->rule_sets, request.id);
    // Looking first under the read guard avoids an edit of the store for each page turned.
    changed = set && set->remote && set->remote->rule_count != page->total;
  }
  if (changed) {
    auto saved = storage::mutate_store(env.store, [&](StoreData& data) -> std::expected<void, AppError> {
      // The set is looked up again because it may have been removed in the meantime; the edit then
      // changes nothing and the page is still answered. A failed save, however, fails the whole
      // listing.
      RuleSet* set = storage::find_rule_set(data.rule_sets, request.id);
      if (set && set->remote) set->remote->rule_count = page->total;
      return {};
    });
    if (!saved) return std::unexpected(saved.error().message());
  }
  return page;
}

}  // namespace brevanto::rules
