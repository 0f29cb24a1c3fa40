// The node lists the UI shows: one row per stored node of an enabled
// subscription that the current cores can run, with its subscription's name
// and favourite mark; the search over those rows and the two sort orders; and
// the page cut of the paged list. Callers hold the `store` lock while rows are
// built; rows are owned copies that outlive it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/piece_text.hpp"
#include "domain/core_kind.hpp"
#include "domain/node.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// One listed node: the stored node without `raw` and `server_dns`, then what
// the list shows beside it.
struct NodeView {
  ProxyNode node;
  std::optional<std::string> latency_method;
  std::string subscription_id;
  std::string subscription_name;  // empty when the subscription is unknown
  bool favorite = false;

  bool operator==(const NodeView&) const = default;
};

// What one listing needs from the store, built once before any row.
struct NodeListInputs {
  std::unordered_map<std::string, std::string> subscription_names;          // by id; a later repeat wins
  std::unordered_map<std::string, std::string> lowered_subscription_names;  // the same, lowered for the search
  std::unordered_set<std::string> enabled_subscription_ids;
  CoreKind main_core = CoreKind::Singbox;
};
NodeListInputs node_list_inputs(const StoreData& store);

// Which stored nodes the lists show, for one version after another, judged
// from the verdicts of the version before: a node a version shares with the
// one before keeps its verdict as long as what else decides it (the
// subscriptions, the settings) stays as it was. So a list asked for after a
// rename of one node of 10,000 judges one node anew, where judging them all
// (whether their subscription is enabled, whether a core runs them) reads
// every node. Never waits for an edit.
class ListedNodes {
 public:
  struct Listing {
    // Held: the pointers point into it.
    std::shared_ptr<const StoreData> version;
    // The listable nodes, in store order.
    std::vector<const StoredNode*> nodes;
    // Per stored node, in store order: whether it is listed.
    std::vector<bool> listed;
  };
  std::shared_ptr<const Listing> of(const std::shared_ptr<const StoreData>& version);

 private:
  std::mutex mutex_;
  std::shared_ptr<const Listing> last_;
};

// Whether the node list shows other rows for `after` than for `before`,
// measurements aside (those reach the page as latency events of their own):
// nodes added, removed, moved or edited, subscriptions, favourite marks, or
// the settings that decide which nodes are listed. Nodes the two versions
// share are told apart by address only.
bool node_rows_differ(const StoreData& before, const StoreData& after);

// A search text as the search compares it: trimmed of Unicode white space,
// then Unicode lower-cased. Absent is the empty query, which matches all.
std::string node_search_query(const std::optional<std::string>& text);

// Whether `query` (already prepared) occurs in the node's name, server,
// protocol name or subscription name, each lower-cased. Nothing else is searched.
bool node_matches_query(std::string_view query, const NodeListInputs& inputs, const StoredNode& stored);

NodeView build_node_row(const StoredNode& stored, const NodeListInputs& inputs,
                        const std::set<std::string>& favorite_nodes);

// Rows of the listable nodes in store order; the filtered form keeps only
// those the query matches.
std::vector<NodeView> collect_node_rows(const StoreData& store, const NodeListInputs& inputs);
std::vector<NodeView> collect_node_rows_filtered(const StoreData& store, const NodeListInputs& inputs,
                                                 std::string_view query);

// "name": by Unicode lower-cased name; "latency": measured first (fastest
// first), then tested without a result, then never tested, ties by name.
// Both stable. Any other mode, absent included, keeps the order.
void sort_node_list(std::vector<NodeView>& rows, const std::optional<std::string>& sort_mode);

struct NodeListPage {
  std::vector<NodeView> nodes;
  std::uint64_t total = 0;   // rows that matched, before the cut
  std::uint64_t offset = 0;  // the offset used, at most `total`
};

inline constexpr std::uint64_t k_default_page_limit = 200;
inline constexpr std::uint64_t k_max_page_limit = 500;

// The cut of a sorted list: offset clamped to the total; limit 200 when
// absent, 1 when 0, at most 500.
NodeListPage cut_node_page(std::vector<NodeView> rows, std::optional<std::uint64_t> offset,
                           std::optional<std::uint64_t> limit);

// The page of the searched and sorted listing: only its rows are built.
NodeListPage node_list_page(const ListedNodes::Listing& listing, std::string_view query,
                            const std::optional<std::string>& sort_mode, std::optional<std::uint64_t> offset,
                            std::optional<std::uint64_t> limit);
// The ids of the searched and sorted listing, in order.
std::vector<std::string> node_list_ids(const ListedNodes::Listing& listing, std::string_view query,
                                       const std::optional<std::string>& sort_mode);

// The first 16 bytes of every stored node's id (the whole id when shorter) to
// that node's whole name; a later node with the same prefix wins. The byte
// prefix is only a key: the names are never cut.
std::unordered_map<std::string, std::string> short_id_name_map(const StoreData& store);

// JSON text of the rows: the node's own keys, then "latency_method" (null
// when none), "subscription_id", "subscription_name", "favorite".
std::string node_view_to_json(const NodeView& row);
std::string node_view_list_to_json(const std::vector<NodeView>& rows);

// The whole node list's text (node_view_list_to_json of collect_node_rows)
// for one version after another, made from the rows of the version before
// it where they are the same: a node a version shares with the one before
// keeps its row's text as long as what else a row shows (subscriptions,
// favourites, settings) stays as it was. The text is held in pieces of
// `rows_per_piece` rows, and a piece whose rows all stayed in their places
// is the version before's piece itself: a rename of one node of 10,000 makes
// one piece anew, and the texts of the two versions share the rest. Builds
// run one at a time; a build never waits for an edit.
class NodeListTexts {
  struct Row {
    const StoredNode* node = nullptr;
    std::uint32_t offset = 0;  // in its piece, which holds the rows of its place / rows_per_piece_
    std::uint32_t length = 0;
  };

 public:
  explicit NodeListTexts(std::size_t rows_per_piece = 512) : rows_per_piece_(rows_per_piece) {}

  // What a build let go of: the version before (often its last holder),
  // its rows and its pieces. Freeing the version touches every node; a
  // caller that others wait for drops this once they have their answer.
  class Replaced {
    friend class NodeListTexts;
    std::shared_ptr<const StoreData> base_;
    std::vector<Row> rows_;
    std::vector<std::shared_ptr<const TextPiece>> pieces_;
  };

  // The text of `listing`'s version (ListedNodes::of).
  std::shared_ptr<const PieceText> build(const ListedNodes::Listing& listing) {
    Replaced replaced;
    return build(listing, replaced);
  }
  std::shared_ptr<const PieceText> build(const ListedNodes::Listing& listing, Replaced& replaced);

 private:
  const std::size_t rows_per_piece_;
  std::mutex mutex_;
  // The version the rows were made from, held so that no node the rows are
  // known by can be freed and its address taken by another.
  std::shared_ptr<const StoreData> base_;
  // The listed nodes of that version, in list order, and the pieces of
  // their rows (rows joined by commas, without the brackets; every piece but
  // the first opens with a comma).
  std::vector<Row> rows_;
  std::vector<std::shared_ptr<const TextPiece>> pieces_;
};
// {"nodes": [...], "total": n, "offset": n}
std::string node_list_page_to_json(const NodeListPage& page);

}  // namespace brevanto::storage
