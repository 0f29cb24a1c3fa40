#include "storage/store_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>

#include "base/huge_pages.hpp"
#include "base/parallel_runs.hpp"
#include "domain/chain_json.hpp"
#include "domain/dns_builtin.hpp"
#include "domain/dns_json.hpp"
#include "domain/node_json.hpp"
#include "domain/rule_json.hpp"
#include "domain/settings_json.hpp"
#include "domain/subscription_json.hpp"
#include "json/codec.hpp"
#include "json/parse.hpp"
#include "json/text_writer.hpp"
#include "log/app_log.hpp"

namespace brevanto::storage {
namespace {

void warn(std::string message) { append_app_log(LogLevel::Warn, "storage", std::move(message)); }

// Where a decode's warnings go: logged and kept in order, or only kept.
struct Warnings {
  std::vector<std::string>& lines;
  bool log = true;

  void operator()(std::string message) const {
    lines.push_back(message);
    if (log) warn(std::move(message));
  }
};

// Where the decode finds the root's members: a parsed value, or a document
// whose members are built one at a time (the lists element by element), so a
// large store never exists as one tree.
struct ValueRoot {
  const json::Value& root;

  bool is_object() const { return root.is_object(); }
  const json::Value* member(const char* key) const {
    const auto it = root.find(key);
    return it == root.end() ? nullptr : &*it;
  }
  bool is_array(const char* key) const {
    const auto* found = member(key);
    return found && found->is_array();
  }
  // Calls begin(length) and then each(element) for an array member.
  template <class Begin, class Each>
  void each_element(const char* key, Begin&& begin, Each&& each) const {
    const auto* found = member(key);
    if (!found || !found->is_array()) return;
    begin(found->size());
    for (const auto& element : *found) each(element);
  }
};

struct LazyRoot {
  const json::LazyDocument& document;

  bool is_object() const { return document.root_is_object(); }
  std::optional<json::Value> member(const char* key) const { return document.member(key); }
  bool is_array(const char* key) const { return document.array_size(key).has_value(); }
  template <class Begin, class Each>
  void each_element(const char* key, Begin&& begin, Each&& each) const {
    const auto length = document.array_size(key);
    if (!length) return;
    begin(*length);
    document.for_each_element(key, each);
  }
  std::optional<std::vector<json::View>> elements(const char* key) const { return document.elements(key); }
};

const json::Value& as_value(const json::Value& v) { return v; }
json::Value as_value(const json::View& v) { return v.to_value(); }

std::string compact_text_of(const json::Value& v) { return json::to_compact_text(v); }
std::string compact_text_of(const json::View& v) { return v.compact_text(); }

// A reader of values used on either form; views are read as values built
// from them. The nodes, the bulk of a store, have a reader of views.
template <auto read_value>
auto reader() {
  return [](const auto& element) { return read_value(as_value(element)); };
}

void report_unread(const Warnings& report, const std::string& error) {
  report(fmt::format("ignored unrecognized store item ({}); keeping it on disk", error));
}

// A long list (the nodes of a large store) is read in runs side by side,
// each run into its share of the list's places; what fails is reported and
// held back afterwards in element order, so the outcome is one pass's.
// Written the same way: 10,000 new nodes of a pasted list in sixteen runs.
constexpr std::size_t k_items_per_run = 512;
constexpr std::size_t k_most_runs = 16;
// About 600 bytes a node as the file lays them out.
constexpr std::size_t k_node_text_bytes = 640;

struct Unread {
  std::size_t index;
  std::string error;
  std::string text;  // compact
};

template <class T, class Read>
void decode_in_runs(std::span<const json::View> elements, std::size_t runs, std::vector<T>& out,
                    std::vector<std::string>& held, const Warnings& report, Read read) {
  const std::size_t count = elements.size();
  out.reserve(count);
  advise_huge_pages(out.data(), out.capacity() * sizeof(T));
  out.resize(count);
  std::vector<std::vector<Unread>> unread(runs);
  for_each_run(count, runs, [&](std::size_t run, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto item = read(elements[i]);
      if (item)
        out[i] = std::move(*item);
      else
        unread[run].push_back({i, std::move(item.error().text), compact_text_of(elements[i])});
    }
  });
  // Close the gaps the unread items left, keeping the order of the rest.
  std::size_t kept = 0;
  std::size_t next = 0;
  const auto keep_up_to = [&](std::size_t stop) {
    for (; next < stop; ++next, ++kept)
      if (kept != next) out[kept] = std::move(out[next]);
  };
  for (auto& run : unread) {
    for (auto& item : run) {
      keep_up_to(item.index);
      ++next;
      report_unread(report, item.error);
      held.push_back(std::move(item.text));
    }
  }
  keep_up_to(count);
  out.resize(kept);
}

// Decodes the array under `key` element by element into `out`, holding back
// what fails. A value that is not an array leaves the list empty, silently.
template <class Root, class T, class Read>
void decode_list(const Root& root, const char* key, std::vector<T>& out, std::vector<std::string>& held,
                 const Warnings& report, Read read);

// A shared list is decoded as a vector, then takes the elements over.
template <class Root, class T, class Read>
void decode_list(const Root& root, const char* key, SharedList<T>& out, std::vector<std::string>& held,
                 const Warnings& report, Read read) {
  std::vector<T> items;
  decode_list(root, key, items, held, report, read);
  out.assign(std::move(items));
}

template <class Root, class T, class Read>
void decode_list(const Root& root, const char* key, std::vector<T>& out, std::vector<std::string>& held,
                 const Warnings& report, Read read) {
  if constexpr (requires { root.elements(key); }) {
    const auto length = root.document.array_size(key);
    if (const std::size_t runs = run_count(length.value_or(0), k_items_per_run, k_most_runs); runs > 1) {
      if (const auto elements = root.elements(key))
        return decode_in_runs(std::span<const json::View>(*elements), runs, out, held, report, read);
    }
  }
  const auto reserve = [&](std::size_t length) {
    out.reserve(length);
    advise_huge_pages(out.data(), out.capacity() * sizeof(T));
  };
  root.each_element(key, reserve, [&](const auto& element) {
    auto item = read(element);
    if (item) {
      out.push_back(std::move(*item));
    } else {
      report_unread(report, item.error().text);
      held.push_back(compact_text_of(element));
    }
  });
}

std::uint32_t read_schema_version(const json::Value& v) {
  // Only a whole, non-negative number counts; its low 32 bits are the version.
  if (v.is_number_unsigned()) return static_cast<std::uint32_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return 0;
}

}  // namespace

json::Value serialize_store_root(const StoreData& data) {
  json::Value root = json::Value::object();
  root["schema_version"] = data.schema_version;
  value_entry_subscriptions(root, "subscriptions", data.subscriptions);
  value_entry_nodes(root, "nodes", data.nodes);
  value_entry_app_settings(root, "settings", data.settings);
  value_entry_dns_settings(root, "dns", data.dns);
  value_entry_rules(root, "rules", data.rules);
  value_entry_rule_sets(root, "rule_sets", data.rule_sets);
  value_entry_pools(root, "pools", data.pools);
  value_entry_chains(root, "chains", data.chains);
  root["active_rule_set_id"] = data.active_rule_set_id ? json::Value(*data.active_rule_set_id) : json::Value(nullptr);
  root["node_aliases"] = json::Codec<std::map<std::string, std::string>>::to_value(data.node_aliases);
  root["favorite_nodes"] = json::Codec<std::set<std::string>>::to_value(data.favorite_nodes);
  return root;
}

namespace {

// A collection whose elements are few: each is built as a value and laid out
// by the writer.
void write_value_list(json::TextWriter& w, std::string_view key, const json::Value& list,
                      const std::vector<std::string>& held) {
  w.key(key);
  w.begin_array();
  if (list.is_array())
    for (const auto& element : list) w.value(element);
  for (const auto& text : held) w.compact_value(text);
  w.end_array();
}

template <class Entry, class T>
void write_small_list(json::TextWriter& w, std::string_view key, Entry entry, const std::vector<T>& items,
                      const std::vector<std::string>& held) {
  json::Value holder = json::Value::object();
  entry(holder, key, items);
  write_value_list(w, key, holder[std::string(key)], held);
}

// The text of each node as the last save wrote it, beside the node it was
// written from, held (shared with the store's versions, never copied): a
// held node is never changed in place (a change copies it first), so the same
// node object still has that text. A save after a change elsewhere (the node
// the user picked, one edited node) writes again only the nodes that are
// other objects and differ field by field, so any change of a node reaches
// the file; the rest is copied from here. Kept by position in the list,
// where an edit leaves most nodes.
struct NodeTexts {
  std::mutex mutex;
  std::vector<std::shared_ptr<const StoredNode>> nodes;
  // As an array writer continued at the list's depth writes them; shared
  // with the texts of saves that write them where they stand.
  std::vector<std::shared_ptr<const std::string>> texts;
};

NodeTexts& node_texts() {
  static NodeTexts texts;
  return texts;
}

// The nodes, the bulk of a large store, in runs handled side by side: every
// save of such a store writes all of them. Their kept texts go into `out`
// at their place in the writer's text.
void write_nodes(json::TextWriter& w, const SharedList<StoredNode>& nodes, StoreText& out) {
  const std::size_t runs = run_count(nodes.size(), k_items_per_run, k_most_runs);
  auto& cache = node_texts();
  // Two saves at once (of different stores) never wait for each other: the
  // second writes its nodes without the cache, into the writer's text.
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  if (!lock) {
    std::vector<json::TextWriter> continued;
    for (std::size_t run = 0; run < runs; ++run) continued.push_back(w.continued_array());
    for_each_run(nodes.size(), runs, [&](std::size_t run, std::size_t begin, std::size_t end) {
      continued[run].reserve((end - begin) * k_node_text_bytes);
      for (std::size_t i = begin; i < end; ++i) serialize_stored_node_json(continued[run], nodes[i]);
    });
    std::size_t total = 0;
    for (const auto& text : continued) total += text.text().size();
    w.reserve(w.text().size() + total + 4096);
    for (const auto& text : continued) w.append_elements(text);
    return;
  }
  cache.nodes.resize(nodes.size());
  cache.texts.resize(nodes.size());
  // The places whose node is not the one held: after an edit of a few
  // nodes, a few. Found in one pass that compares addresses only, so that a
  // save after a rename sets no other thread to work for it.
  std::vector<std::size_t> stale;
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (!cache.texts[i] || cache.nodes[i].get() != &nodes[i]) stale.push_back(i);
  const json::TextWriter element_writer = w.continued_array();
  const std::size_t stale_runs = run_count(stale.size(), k_items_per_run, k_most_runs);
  for_each_run(stale.size(), stale_runs, [&](std::size_t, std::size_t begin, std::size_t end) {
    // One writer a run, set back for each node: its room is made once.
    json::TextWriter element = element_writer;
    for (std::size_t k = begin; k < end; ++k) {
      const std::size_t i = stale[k];
      auto& held = cache.nodes[i];
      if (cache.texts[i] && held && *held == nodes[i]) {
        held = nodes.shared(i);
        continue;
      }
      element = element_writer;
      serialize_stored_node_json(element, nodes[i]);
      // No text marks the place unfilled until the copy is whole.
      cache.texts[i].reset();
      held = nodes.shared(i);
      // Kept at its own size: the writer's text grew by doubling to a
      // block a half larger than the text, for as long as the cache holds it.
      cache.texts[i] = std::make_shared<const std::string>(element.text());
    }
  });
  if (cache.texts.empty()) return;
  // The first element may lose its separator where it opens the array; the
  // rest are written where they stand.
  w.append_element_text(*cache.texts.front());
  if (cache.texts.size() > 1)
    out.insert(w.elements_elsewhere(),
               std::vector<std::shared_ptr<const std::string>>(cache.texts.begin() + 1, cache.texts.end()));
}

}  // namespace

namespace {

// A writer of elements of the store's "subscriptions" array, as the store's
// own writer would write them there.
json::TextWriter subscription_element_writer() {
  json::TextWriter outer(json::Layout::store);
  outer.begin_object();
  outer.key("subscriptions");
  outer.begin_array();
  return outer.continued_array();
}

// The text of each subscription as the last save wrote it, beside the
// subscription it was written from, held as the nodes' are (NodeTexts): a
// pasted list's subscription holds the whole pasted text, megabytes that
// every save after a rename would otherwise escape again.
struct KeptSubscriptionTexts {
  std::mutex mutex;
  std::vector<std::pair<std::shared_ptr<const Subscription>, std::shared_ptr<const std::string>>> kept;
};

KeptSubscriptionTexts& kept_subscription_texts() {
  static KeptSubscriptionTexts texts;
  return texts;
}

// Each subscription's text, from the last save's where it wrote the same
// subscription; the rest are written side by side with `also` (the nodes).
std::vector<std::shared_ptr<const std::string>> write_subscriptions(const SharedList<Subscription>& subscriptions,
                                                                    const std::function<void()>& also) {
  std::vector<std::shared_ptr<const std::string>> texts(subscriptions.size());
  auto& cache = kept_subscription_texts();
  // As with the nodes: a second save at once writes without the cache.
  std::unique_lock lock(cache.mutex, std::try_to_lock);
  std::vector<std::size_t> unwritten;
  for (std::size_t i = 0; i < subscriptions.size(); ++i) {
    if (lock) {
      const auto same = std::find_if(cache.kept.begin(), cache.kept.end(), [&](const auto& kept) {
        return kept.first.get() == &subscriptions[i] || *kept.first == subscriptions[i];
      });
      if (same != cache.kept.end()) {
        texts[i] = same->second;
        continue;
      }
    }
    unwritten.push_back(i);
  }
  const json::TextWriter subscription_writer = subscription_element_writer();
  // The subscriptions come first, the first on this thread: a pasted
  // list's text is escaped in runs of its own, which then find kept threads
  // free before the nodes' runs take them all.
  run_side_by_side(unwritten.size() + 1, [&](std::size_t run) {
    if (run == unwritten.size()) return also();
    json::TextWriter element = subscription_writer;
    serialize_subscription_json(element, subscriptions[unwritten[run]]);
    texts[unwritten[run]] = std::make_shared<const std::string>(element.take());
  });
  if (lock) {
    cache.kept.clear();
    for (std::size_t i = 0; i < subscriptions.size(); ++i) cache.kept.emplace_back(subscriptions.shared(i), texts[i]);
  }
  return texts;
}

}  // namespace

void StoreText::insert(std::size_t at, std::vector<std::shared_ptr<const std::string>> texts, std::size_t drop_first) {
  inserts_.push_back({at, std::move(texts), drop_first});
}

std::vector<std::string_view> StoreText::pieces() const {
  std::vector<std::string_view> out;
  std::size_t count = 1;
  for (const auto& insert : inserts_) count += insert.texts.size() + 1;
  out.reserve(count);
  std::size_t from = 0;
  for (const auto& insert : inserts_) {
    out.emplace_back(frame_.data() + from, insert.at - from);
    from = insert.at;
    for (std::size_t i = 0; i < insert.texts.size(); ++i)
      out.push_back(std::string_view(*insert.texts[i]).substr(i == 0 ? insert.drop_first : 0));
  }
  out.emplace_back(frame_.data() + from, frame_.size() - from);
  return out;
}

std::size_t StoreText::size() const {
  std::size_t size = frame_.size();
  for (const auto& insert : inserts_) {
    for (const auto& text : insert.texts) size += text->size();
    if (!insert.texts.empty()) size -= insert.drop_first;
  }
  return size;
}

bool StoreText::equals(std::string_view bytes) const {
  if (bytes.size() != size()) return false;
  for (const auto piece : pieces()) {
    if (bytes.substr(0, piece.size()) != piece) return false;
    bytes.remove_prefix(piece.size());
  }
  return true;
}

std::string StoreText::joined() const {
  const auto parts = pieces();
  std::vector<std::size_t> offsets(parts.size() + 1, 0);
  for (std::size_t i = 0; i < parts.size(); ++i) offsets[i + 1] = offsets[i] + parts[i].size();
  std::string out;
  // Copied side by side, into pages brought in side by side: ten megabytes
  // on one thread took milliseconds.
  out.resize_and_overwrite(offsets.back(), [&](char* at, std::size_t size) {
    populate_pages(at, size);
    for_each_run(parts.size(), run_count(size, std::size_t{1} << 20, 8),
                 [&](std::size_t, std::size_t begin, std::size_t end) {
                   for (std::size_t i = begin; i < end; ++i)
                     std::memcpy(at + offsets[i], parts[i].data(), parts[i].size());
                 });
    return size;
  });
  return out;
}

std::expected<std::string, AppError> store_file_text(const StoreData& data) {
  auto pieces = store_file_pieces(data);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  try {
    return pieces->joined();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::storage(fmt::format("serialize store: {}", e.what())));
  }
}

std::expected<StoreText, AppError> store_file_pieces(const StoreData& data) {
  try {
    const auto& held = data.held_back;
    StoreText out;
    json::TextWriter w(json::Layout::store);
    w.reserve(4096);
    w.begin_object();
    w.key("active_rule_set_id");
    if (data.active_rule_set_id) {
      w.string(*data.active_rule_set_id);
    } else {
      w.null();
    }
    write_small_list(w, "chains", value_entry_chains, data.chains, held.chains);
    {
      json::Value holder = json::Value::object();
      value_entry_dns_settings(holder, "dns", data.dns);
      w.key("dns");
      w.value(holder["dns"]);
    }
    w.key("favorite_nodes");
    json::Codec<std::set<std::string>>::write(w, data.favorite_nodes);
    w.key("node_aliases");
    json::Codec<std::map<std::string, std::string>>::write(w, data.node_aliases);
    // The bulk of the file: written straight from the records.
    w.key("nodes");
    w.begin_array();
    // A pasted list's subscription holds the whole pasted text: each
    // subscription is written on its own beside the nodes.
    auto subscriptions = write_subscriptions(data.subscriptions, [&] { write_nodes(w, data.nodes, out); });
    for (const auto& text : held.nodes) w.compact_value(text);
    w.end_array();
    write_small_list(w, "pools", value_entry_pools, data.pools, held.pools);
    write_small_list(w, "rule_sets", value_entry_rule_sets, data.rule_sets, held.rule_sets);
    write_small_list(w, "rules", value_entry_rules, data.rules, held.rules);
    w.key("schema_version");
    w.unsigned_int(data.schema_version);
    {
      json::Value holder = json::Value::object();
      value_entry_app_settings(holder, "settings", data.settings);
      w.key("settings");
      w.value(holder["settings"]);
    }
    w.key("subscriptions");
    w.begin_array();
    // Written where they stand too: a pasted list's holds its whole text.
    std::erase_if(subscriptions, [](const auto& text) { return text->empty(); });
    if (!subscriptions.empty()) {
      // The first element has no separator before it.
      const std::size_t drop = subscriptions.front()->front() == ',' ? 1 : 0;
      out.insert(w.elements_elsewhere(), std::move(subscriptions), drop);
    }
    for (const auto& text : held.subscriptions) w.compact_value(text);
    w.end_array();
    w.end_object();
    out.set_frame(w.take());
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(AppError::storage(fmt::format("serialize store: {}", e.what())));
  }
}

namespace {

// The readers of the six lists, in the order the decode reads them.
template <class Root>
void decode_lists(const Root& root, StoreData& data, const Warnings& report) {
  auto& held = data.held_back;
  decode_list(root, "subscriptions", data.subscriptions, held.subscriptions, report,
              reader<deserialize_subscription_map>());
  decode_list(root, "nodes", data.nodes, held.nodes, report,
              [](const auto& element) { return deserialize_stored_node(element); });
  decode_list(root, "rules", data.rules, held.rules, report, reader<rule_from_value>());
  decode_list(root, "rule_sets", data.rule_sets, held.rule_sets, report, reader<rule_set_from_value>());
  decode_list(root, "pools", data.pools, held.pools, report, reader<node_pool_from_value>());
  decode_list(root, "chains", data.chains, held.chains, report, reader<proxy_chain_from_value>());
}

template <class Root>
DecodedStore decode_store_from(const Root& root) {
  DecodedStore out;
  StoreData& data = out.data;
  const Warnings report{out.warnings};
  if (!root.is_object()) {
    report("store root is not an object; using defaults for missing fields");
    data.dns = default_dns_settings();
    out.subscriptions_damaged = true;
    out.root_is_object = false;
    return out;
  }
  if (const auto it = root.member("schema_version")) data.schema_version = read_schema_version(*it);

  decode_lists(root, data, report);
  out.subscriptions_damaged = !root.is_array("subscriptions") || !data.held_back.subscriptions.empty();

  if (const auto it = root.member("node_aliases")) {
    auto aliases = json::Codec<std::map<std::string, std::string>>::read(*it);
    if (aliases)
      data.node_aliases = std::move(*aliases);
    else
      report(fmt::format("ignored unreadable node_aliases object ({}); keeping defaults", aliases.error().text));
  }
  if (const auto it = root.member("favorite_nodes")) {
    auto favorites = json::Codec<std::set<std::string>>::read(*it);
    if (favorites)
      data.favorite_nodes = std::move(*favorites);
    else
      report(fmt::format("ignored unreadable favorite_nodes array ({}); keeping defaults", favorites.error().text));
  }
  if (const auto it = root.member("settings")) {
    auto settings = deserialize_app_settings(*it);
    if (settings)
      data.settings = std::move(*settings);
    else
      report(fmt::format("ignored unreadable settings object ({}); keeping defaults", settings.error().text));
  }
  bool have_dns = false;
  if (const auto it = root.member("dns")) {
    auto dns = dns_settings_from_value(*it);
    if (dns) {
      data.dns = std::move(*dns);
      have_dns = true;
    } else {
      report(fmt::format("ignored unreadable dns object ({}); keeping defaults", dns.error().text));
    }
  }
  if (!have_dns) data.dns = default_dns_settings();
  if (const auto it = root.member("active_rule_set_id"); it && it->is_string())
    data.active_rule_set_id = it->template get<std::string>();
  return out;
}

}  // namespace

DecodedStore decode_store(const json::Value& root) { return decode_store_from(ValueRoot{root}); }

namespace {

std::expected<DecodedStore, std::string> decode_store_document(const std::unique_ptr<json::LazyDocument>& document,
                                                               std::string_view text) {
  if (document) return decode_store_from(LazyRoot{*document});
  auto parsed = json::parse_json(text);
  if (!parsed) return std::unexpected(parsed.error().message());
  return decode_store(*parsed);
}

}  // namespace

std::expected<DecodedStore, std::string> decode_store_text(std::string_view text) {
  return decode_store_document(json::LazyDocument::open(text), text);
}

std::expected<DecodedStore, std::string> decode_store_text(const std::string& text) {
  return decode_store_document(json::LazyDocument::open(text), text);
}

StoreData decode_store_lenient(const json::Value& root) { return std::move(decode_store(root).data); }

std::vector<std::string> held_back_warnings(const HeldBackItems& held) {
  if (held.empty()) return {};
  // The held-back items alone, as the lists of a root the writer would make:
  // an item that no longer parses is left out of the file, so it says nothing.
  json::Value root = json::Value::object();
  const auto add = [&](const char* key, const std::vector<std::string>& items) {
    auto& list = root[key] = json::Value::array();
    for (const auto& text : items)
      if (auto value = json::parse_json(text)) list.push_back(std::move(*value));
  };
  add("subscriptions", held.subscriptions);
  add("nodes", held.nodes);
  add("rules", held.rules);
  add("rule_sets", held.rule_sets);
  add("pools", held.pools);
  add("chains", held.chains);
  std::vector<std::string> lines;
  StoreData ignored;
  decode_lists(ValueRoot{root}, ignored, Warnings{lines, false});
  return lines;
}

}  // namespace brevanto::storage
