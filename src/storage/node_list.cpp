/*
 * Selects the stored nodes that may be listed, then searches, sorts, pages and writes them as
 * JSON. ListedNodes::of turns a store version into a listing of pointers into that version, on
 * which node_list_page, node_list_ids and NodeListTexts::build work; the collect functions go
 * straight from the store to rows instead. ListedNodes and NodeListTexts each keep their last
 * result under their own mutex and reuse it node by node for the next version. An equal address
 * there means an unchanged node, so the earlier version has to stay held while it is compared.
 */
#include "storage/node_list.hpp"

#include <algorithm>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "domain/node_delegation.hpp"
#include "domain/node_id.hpp"
#include "domain/node_json.hpp"
#include "domain/unicode_text.hpp"
#include "json/text_writer.hpp"

namespace brevanto::storage {
namespace {

// A node of a disabled or unknown subscription is never listed. One that the main core does not
// support is listed only when the settings delegate it to the sidecar.
bool listable(const StoredNode& stored, const StoreData& store, const NodeListInputs& inputs) {
  if (!inputs.enabled_subscription_ids.contains(stored.subscription_id)) return false;
  return !unsupported_reason(inputs.main_core, stored.node) || node_delegated_to_sidecar(store.settings, stored.node);
}

// The query must be lowered already, as node_search_query returns it; only the text is lowered
// here.
bool contains_lowered(std::string_view text, std::string_view query) {
  return unicode_lower(text).find(query) != std::string::npos;
}

// The place a node had in the list a version before, for work kept from
// that version by node. An edit leaves most nodes where they were, or moves
// them all by the nodes it removed or added before them: a node is looked for
// at its place moved by as much as the node before it was, and one place to
// either side. Past a 64th of the nodes (32 at least) found nowhere near (a
// list sorted anew, many nodes replaced), every other node is found by
// address, in a map made then (not at the first misses: a renamed node is a
// new node, found nowhere, and each batch of renames would pay for a map of
// the whole list). Before the map, a node that moved far is taken as new:
// its work is done again, which only costs time. The version before must
// still be held, so that an address it shares with this one is the same
// node, not another made where a freed one was.
template <class AddressOf>
class EarlierPlaces {
 public:
  EarlierPlaces(std::size_t count, AddressOf address_of) : count_(count), address_of_(address_of) {}

  std::optional<std::size_t> of(std::size_t place, const StoredNode* node) {
    if (misses_ < misses_before_map_) {
      // When the node at place 5 is removed, its successor from place 6 now stands at 5: step 0
      // fails, step 1 finds it and shift_ becomes 1. The next node, now at 6, is then found at 7
      // on the first try.
      for (const std::ptrdiff_t step : {0, 1, -1}) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(place) + shift_ + step;
        if (at >= 0 && at < static_cast<std::ptrdiff_t>(count_) && address_of_(static_cast<std::size_t>(at)) == node) {
          shift_ += step;
          return static_cast<std::size_t>(at);
        }
      }
      // The miss that reaches the limit still answers nothing; the map serves from the next call
      // on.
      ++misses_;
      return std::nullopt;
    }
    if (by_address_.empty()) {
      by_address_.reserve(count_);
      for (std::size_t j = 0; j < count_; ++j) by_address_.emplace(address_of_(j), j);
    }
    const auto at = by_address_.find(node);
    if (at == by_address_.end()) return std::nullopt;
    return at->second;
  }

 private:
  std::size_t count_;
  // The limit is 32 for up to 2,111 earlier nodes and, for example, 100 for 6,400. Members are
  // initialised in the order of their declaration, so count_ must stay above this one.
  std::size_t misses_before_map_ = std::max<std::size_t>(32, count_ / 64);
  AddressOf address_of_;
  // Earlier place minus present place, as of the last node found near its place.
  std::ptrdiff_t shift_ = 0;
  std::size_t misses_ = 0;
  std::unordered_map<const StoredNode*, std::size_t> by_address_;
};

template <class Keep>
std::vector<NodeView> collect(const StoreData& store, const NodeListInputs& inputs, Keep keep) {
  std::vector<NodeView> rows;
  for (const auto& stored : store.nodes) {
    if (!listable(stored, store, inputs) || !keep(stored)) continue;
    rows.push_back(build_node_row(stored, inputs, store.favorite_nodes));
  }
  return rows;
}

}  // namespace

NodeListInputs node_list_inputs(const StoreData& store) {
  NodeListInputs inputs;
  inputs.subscription_names.reserve(store.subscriptions.size());
  for (const auto& s : store.subscriptions) {
    // Should an id occur twice, the later name wins, and the id counts as enabled if either entry
    // is.
    inputs.subscription_names.insert_or_assign(s.id, s.name);
    if (s.enabled) inputs.enabled_subscription_ids.insert(s.id);
  }
  // The names are lowered once here, so that a search need not lower them again for each node.
  inputs.lowered_subscription_names.reserve(inputs.subscription_names.size());
  for (const auto& [id, name] : inputs.subscription_names)
    inputs.lowered_subscription_names.emplace(id, unicode_lower(name));
  inputs.main_core = parse_core_kind(store.settings.core_type);
  return inputs;
}

// Tells whether the rows of two versions may differ in more than their measurements.
// latency_method is not compared, so a change to it alone answers false.
bool node_rows_differ(const StoreData& before, const StoreData& after) {
  const auto& a = before.settings;
  const auto& b = after.settings;
  // Of the settings only these are compared. One that comes to bear on listable must be added
  // here, or a change to it would go unnoticed.
  if (a.core_type != b.core_type || a.multi_core_enabled != b.multi_core_enabled ||
      a.protocol_cores != b.protocol_cores || a.runtime_source != b.runtime_source)
    return true;
  if (before.subscriptions != after.subscriptions || before.favorite_nodes != after.favorite_nodes) return true;
  const auto& old_nodes = std::as_const(before.nodes);
  const auto& new_nodes = std::as_const(after.nodes);
  if (old_nodes.size() != new_nodes.size()) return true;
  for (std::size_t i = 0; i < new_nodes.size(); ++i) {
    const StoredNode& was = old_nodes[i];
    const StoredNode& now = new_nodes[i];
    // Versions share the nodes that were not edited, so an equal address settles the matter
    // without comparing fields.
    if (&was == &now) continue;
    if (was.subscription_id != now.subscription_id || !same_apart_from_measurement(was.node, now.node)) return true;
  }
  return false;
}

// No text and blank text both give the empty query, which matches every node.
std::string node_search_query(const std::optional<std::string>& text) {
  if (!text) return {};
  return unicode_lower(trim_unicode_space(*text));
}

bool node_matches_query(std::string_view query, const NodeListInputs& inputs, const StoredNode& stored) {
  if (query.empty()) return true;
  const auto& node = stored.node;
  // The protocol name is searched as spelt, without lowering, so this relies on protocol_name
  // giving lower case.
  if (contains_lowered(node.name, query) || contains_lowered(node.server, query) ||
      protocol_name(node.protocol).find(query) != std::string_view::npos)
    return true;
  const auto it = inputs.lowered_subscription_names.find(stored.subscription_id);
  return it != inputs.lowered_subscription_names.end() && it->second.find(query) != std::string::npos;
}

NodeView build_node_row(const StoredNode& stored, const NodeListInputs& inputs,
                        const std::set<std::string>& favorite_nodes) {
  NodeView row{.node = stored.node,
               .latency_method = stored.latency_method,
               .subscription_id = stored.subscription_id,
               .favorite = favorite_nodes.contains(stored.node.id)};
  // These two are dropped from the row's own copy; the stored node keeps them.
  row.node.raw.reset();
  row.node.server_dns.reset();
  if (const auto it = inputs.subscription_names.find(stored.subscription_id); it != inputs.subscription_names.end())
    row.subscription_name = it->second;
  return row;
}

std::vector<NodeView> collect_node_rows(const StoreData& store, const NodeListInputs& inputs) {
  return collect(store, inputs, [](const StoredNode&) { return true; });
}

std::vector<NodeView> collect_node_rows_filtered(const StoreData& store, const NodeListInputs& inputs,
                                                 std::string_view query) {
  return collect(store, inputs, [&](const StoredNode& stored) { return node_matches_query(query, inputs, stored); });
}

namespace {

// The two overloads let sort_items order finished rows and bare node pointers with the same code.
const ProxyNode& node_of(const NodeView& row) { return row.node; }
const ProxyNode& node_of(const StoredNode* stored) { return stored->node; }

// Both orders sort positions by cached keys and then move the items: each
// name is lowered once, however many comparisons the sort makes.
template <class Item>
void sort_items(std::vector<Item>& items, const std::optional<std::string>& sort_mode) {
  // Without a mode, or with an unknown one, the items keep the order they came in.
  if (!sort_mode || items.size() < 2) return;
  const bool by_name = *sort_mode == "name";
  if (!by_name && *sort_mode != "latency") return;
  struct Key {
    int group = 0;
    std::uint32_t latency = 0;
    std::string name;
    std::size_t position = 0;
  };
  std::vector<Key> keys;
  keys.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& node = node_of(items[i]);
    Key key{.name = unicode_lower(node.name), .position = i};
    if (!by_name) {
      // Measured nodes come first, then those tested without success, then those never tested. A
      // node at 80 ms, a failed one and an untested one get (0, 80), (1, 0) and (2, 0).
      key.group = node.latency_ms ? 0 : node.latency_at ? 1 : 2;
      key.latency = node.latency_ms.value_or(0);
    }
    keys.push_back(std::move(key));
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    // By name, group and latency are 0 for all items and so decide nothing. The position comes
    // last to keep equal items in their earlier order, which std::sort alone does not promise.
    return std::tie(a.group, a.latency, a.name, a.position) < std::tie(b.group, b.latency, b.name, b.position);
  });
  std::vector<Item> sorted;
  sorted.reserve(items.size());
  // Each position occurs in exactly one key, so no item is moved from twice.
  for (const auto& k : keys) sorted.push_back(std::move(items[k.position]));
  items = std::move(sorted);
}

struct PageBounds {
  std::uint64_t offset = 0;
  std::uint64_t end = 0;
};

// An offset past the end becomes the total and gives an empty page; a limit of 0 becomes 1. With
// 120 items, offset 100 and an allowed limit of 50, take is cut to the 20 that remain and the
// bounds are 100 and 120.
PageBounds page_bounds(std::uint64_t total, std::optional<std::uint64_t> offset, std::optional<std::uint64_t> limit) {
  const std::uint64_t first = std::min(offset.value_or(0), total);
  const std::uint64_t take =
      std::min(std::max<std::uint64_t>(limit.value_or(k_default_page_limit), 1), k_max_page_limit);
  return {first, first + std::min(take, total - first)};
}

}  // namespace

void sort_node_list(std::vector<NodeView>& rows, const std::optional<std::string>& sort_mode) {
  sort_items(rows, sort_mode);
}

namespace {

// The listed nodes the query matches, in the order asked for.
std::vector<const StoredNode*> searched_nodes(const ListedNodes::Listing& listing, const NodeListInputs& inputs,
                                              std::string_view query, const std::optional<std::string>& sort_mode) {
  std::vector<const StoredNode*> nodes;
  if (query.empty()) {
    // The pointers are copied because the listing is shared and the sort below reorders in place.
    nodes = listing.nodes;
  } else {
    for (const auto* stored : listing.nodes)
      if (node_matches_query(query, inputs, *stored)) nodes.push_back(stored);
  }
  sort_items(nodes, sort_mode);
  return nodes;
}

}  // namespace

NodeListPage node_list_page(const ListedNodes::Listing& listing, std::string_view query,
                            const std::optional<std::string>& sort_mode, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> limit) {
  const StoreData& store = *listing.version;
  const auto inputs = node_list_inputs(store);
  // The search and the sort run over pointers to the whole list; only the nodes that fall on the
  // page are copied into rows. The total therefore counts all matches, not just those on the page.
  const auto nodes = searched_nodes(listing, inputs, query, sort_mode);
  const auto bounds = page_bounds(nodes.size(), offset, limit);
  NodeListPage page{.total = nodes.size(), .offset = bounds.offset};
  page.nodes.reserve(bounds.end - bounds.offset);
  for (auto i = bounds.offset; i < bounds.end; ++i)
    page.nodes.push_back(build_node_row(*nodes[i], inputs, store.favorite_nodes));
  return page;
}

// Gives the ids of all matches, uncut, in the same order in which node_list_page pages through
// them.
std::vector<std::string> node_list_ids(const ListedNodes::Listing& listing, std::string_view query,
                                       const std::optional<std::string>& sort_mode) {
  const auto inputs = node_list_inputs(*listing.version);
  const auto nodes = searched_nodes(listing, inputs, query, sort_mode);
  std::vector<std::string> ids;
  ids.reserve(nodes.size());
  for (const auto* stored : nodes) ids.push_back(stored->node.id);
  return ids;
}

NodeListPage cut_node_page(std::vector<NodeView> rows, std::optional<std::uint64_t> offset,
                           std::optional<std::uint64_t> limit) {
  const auto bounds = page_bounds(rows.size(), offset, limit);
  NodeListPage page{.total = rows.size(), .offset = bounds.offset};
  // The rows were passed by value, so those on the page can be moved out. page_bounds keeps both
  // ends within the vector.
  page.nodes.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(bounds.offset)),
                    std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(bounds.end)));
  return page;
}

std::unordered_map<std::string, std::string> short_id_name_map(const StoreData& store) {
  std::unordered_map<std::string, std::string> names;
  names.reserve(store.nodes.size());
  for (const auto& stored : store.nodes) {
    const auto& id = stored.node.id;
    // When two ids share a prefix, the later node's name replaces the earlier one. An id shorter
    // than the prefix is used whole.
    names.insert_or_assign(id.substr(0, std::min(id.size(), k_node_id_prefix_length)), stored.node.name);
  }
  return names;
}

namespace {

// The single row, the list, the page and the text of NodeListTexts::build all get their rows from
// here, so a row reads the same in each.
void write_row(json::TextWriter& w, const NodeView& row) {
  w.begin_object();
  serialize_proxy_node_fields_json(w, row.node);
  w.key("latency_method");
  if (row.latency_method) {
    w.string(*row.latency_method);
  } else {
    w.null();
  }
  w.key("subscription_id");
  w.string(row.subscription_id);
  w.key("subscription_name");
  w.string(row.subscription_name);
  w.key("favorite");
  w.boolean(row.favorite);
  w.end_object();
}

void write_rows(json::TextWriter& w, const std::vector<NodeView>& rows) {
  w.begin_array();
  for (const auto& row : rows) write_row(w, row);
  w.end_array();
}

}  // namespace

std::string node_view_to_json(const NodeView& row) {
  json::TextWriter w;
  write_row(w, row);
  return w.take();
}

std::string node_view_list_to_json(const std::vector<NodeView>& rows) {
  json::TextWriter w;
  write_rows(w, rows);
  return w.take();
}

std::string node_list_page_to_json(const NodeListPage& page) {
  json::TextWriter w;
  w.begin_object();
  w.key("nodes");
  write_rows(w, page.nodes);
  w.key("total");
  w.unsigned_int(page.total);
  w.key("offset");
  w.unsigned_int(page.offset);
  w.end_object();
  return w.take();
}

std::shared_ptr<const ListedNodes::Listing> ListedNodes::of(const std::shared_ptr<const StoreData>& version) {
  std::lock_guard hold(mutex_);
  // last_ holds its version, so an equal pointer means the same version and not a new one at a
  // reused address.
  if (last_ && last_->version == version) return last_;
  const StoreData& store = *version;
  // The version before is held by its listing.
  const Listing* before = last_.get();
  // listable depends on the subscriptions and settings as well as on the node. Once either has
  // changed, no earlier verdict holds and every node is judged anew.
  if (before && !(before->version->subscriptions == store.subscriptions && before->version->settings == store.settings))
    before = nullptr;
  const auto& earlier = before ? before->version->nodes : store.nodes;
  // With a count of 0 the lambda is never called, so no earlier node is looked at when there is
  // nothing to reuse.
  EarlierPlaces places(before ? earlier.size() : 0, [&](std::size_t j) { return &earlier[j]; });
  std::optional<NodeListInputs> inputs;
  auto next = std::make_shared<Listing>();
  next->version = version;
  next->listed.resize(store.nodes.size());
  for (std::size_t i = 0; i < store.nodes.size(); ++i) {
    const StoredNode& stored = store.nodes[i];
    std::optional<bool> kept;
    // `listed` has a verdict for every stored node, refused ones included, so an unchanged node
    // that was left out is not judged again either.
    if (const auto place = places.of(i, &stored)) kept = before->listed[*place];
    if (!kept) {
      // The inputs are made at the first node that needs them; when every node is found in the
      // earlier version they are never built.
      if (!inputs) inputs = node_list_inputs(store);
      kept = listable(stored, store, *inputs);
    }
    next->listed[i] = *kept;
    if (*kept) next->nodes.push_back(&stored);
  }
  // This may free the earlier listing and its version, so it must come after the loop, which still
  // reads both through `before` and `earlier`.
  last_ = next;
  return next;
}

namespace {

const std::shared_ptr<const TextPiece>& bracket(bool opening) {
  static const auto open = std::make_shared<const TextPiece>("[");
  static const auto close = std::make_shared<const TextPiece>("]");
  return opening ? open : close;
}

}  // namespace

// Builds the JSON array in pieces of rows_per_piece_ rows. It reuses a whole piece where it can,
// otherwise the texts of single rows, and writes a row anew only when its node is new. The state
// it replaces leaves through `replaced`, so the old rows, pieces and version are not freed here
// under the mutex.
std::shared_ptr<const PieceText> NodeListTexts::build(const ListedNodes::Listing& listing, Replaced& replaced) {
  const StoreData& store = *listing.version;
  std::lock_guard hold(mutex_);
  // The favourites count here, though not in ListedNodes::of, because a row's text carries the
  // favourite mark. A row's text is reusable only while everything outside its node is unchanged
  // too.
  const bool same_context = base_ && base_->subscriptions == store.subscriptions &&
                            base_->favorite_nodes == store.favorite_nodes && base_->settings == store.settings;
  if (!same_context) {
    rows_.clear();
    pieces_.clear();
  }
  // The version the rows were made from is held in `base_`, their pieces in `pieces_`.
  EarlierPlaces places(rows_.size(), [&](std::size_t j) { return rows_[j].node; });
  std::optional<NodeListInputs> inputs;
  const std::size_t count = listing.nodes.size();
  // Where each row's text comes from: its place among the earlier rows, or
  // (kNone) the text made now, in `made` in list order.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> earlier(count, kNone);
  std::vector<std::string> made;
  for (std::size_t k = 0; k < count; ++k) {
    if (const auto place = places.of(k, listing.nodes[k])) {
      earlier[k] = *place;
      continue;
    }
    if (!inputs) inputs = node_list_inputs(store);
    made.push_back(node_view_to_json(build_node_row(*listing.nodes[k], *inputs, store.favorite_nodes)));
  }

  // The view points into a piece of pieces_, so pieces_ must stay in place until the new texts are
  // joined. With 100 rows to a piece, row 250 would lie in piece 2.
  const auto earlier_text = [&](std::size_t j) {
    const Row& row = rows_[j];
    return std::string_view(pieces_[j / rows_per_piece_]->text()).substr(row.offset, row.length);
  };
  std::vector<Row> next_rows(count);
  std::vector<std::shared_ptr<const TextPiece>> next_pieces;
  // The division rounds up: 250 rows at 100 to a piece need 3 pieces.
  next_pieces.reserve((count + rows_per_piece_ - 1) / rows_per_piece_);
  std::size_t next_made = 0;  // rows of a piece kept whole made no text
  for (std::size_t first = 0; first < count; first += rows_per_piece_) {
    const std::size_t end = std::min(count, first + rows_per_piece_);
    // The ends must agree as well. With 100 rows to a piece, a list grown from 250 to 251 rows has
    // a last piece that ended at 250 before, so that piece is made again.
    const std::size_t piece = first / rows_per_piece_;
    // The earlier piece serves when it held these very rows at these places.
    bool same = piece < pieces_.size() && std::min(rows_.size(), first + rows_per_piece_) == end;
    // Removing a row from the first piece moves all later rows, so the later pieces are joined
    // again, but from row texts that already exist.
    for (std::size_t k = first; same && k < end; ++k) same = earlier[k] == k;
    if (same) {
      // Offsets count from the start of the piece's own text, so the rows of a reused piece are
      // copied unchanged.
      std::copy(rows_.begin() + static_cast<std::ptrdiff_t>(first), rows_.begin() + static_cast<std::ptrdiff_t>(end),
                next_rows.begin() + static_cast<std::ptrdiff_t>(first));
      next_pieces.push_back(pieces_[piece]);
      continue;
    }
    // Every piece but the first opens with the comma after the row before it.
    const auto row_text = [&](std::size_t k, std::size_t& next) {
      return earlier[k] != kNone ? earlier_text(earlier[k]) : std::string_view(made[next++]);
    };
    // One comma for each row, less the one that the first row of the list does not have: three
    // rows take two commas in the first piece and three in a later one.
    std::size_t size = end - first - (first == 0 ? 1 : 0);
    // This pass only measures, so it advances a copy of next_made; the loop below walks the same
    // made texts and advances the real counter.
    for (std::size_t k = first, next = next_made; k < end; ++k) size += row_text(k, next).size();
    std::string text;
    text.reserve(size);
    for (std::size_t k = first; k < end; ++k) {
      if (k > 0) text += ',';
      const std::string_view row = row_text(k, next_made);
      // The offset is taken after the comma, so that a later build can cut out the bare row.
      // Offset and length are 32-bit, which bounds the size of a piece.
      next_rows[k] = {listing.nodes[k], static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(row.size())};
      text += row;
    }
    next_pieces.push_back(std::make_shared<const TextPiece>(std::move(text)));
  }
  auto out = std::make_shared<PieceText>();
  // The brackets are pieces of their own, so an empty list gives "[]" and a change in length
  // leaves the row pieces alone.
  out->append(bracket(true));
  for (const auto& piece : next_pieces) out->append(piece);
  out->append(bracket(false));
  // The swap waits until the new pieces are joined, since earlier_text reads rows_ and pieces_.
  // Holding the new version in base_ keeps the node addresses in rows_ valid for the next build.
  replaced.rows_ = std::exchange(rows_, std::move(next_rows));
  replaced.pieces_ = std::exchange(pieces_, std::move(next_pieces));
  replaced.base_ = std::exchange(base_, listing.version);
  return out;
}

}  // namespace brevanto::storage
