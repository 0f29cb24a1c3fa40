#include "storage/node_list.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include "domain/node_id.hpp"
#include "support/sample_store.hpp"

namespace brevanto::storage {
namespace {

using ::brevanto::testing::stored_node;
using ::brevanto::testing::url_subscription;

std::vector<std::string> names_of(const std::vector<NodeView>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r.node.name);
  return names;
}

StoredNode with_protocol(StoredNode stored, ProtocolConfig config) {
  stored.node.protocol = protocol_of(config);
  stored.node.config = std::move(config);
  return stored;
}

// Subscriptions a ("Alpha Sub", enabled) and b (disabled); a node of a
// missing subscription; an unknown node; a shadowsocks node.
StoreData node_list_fixture() {
  StoreData store;
  auto a = url_subscription("a");
  a.name = "Alpha Sub";
  store.subscriptions = {a, url_subscription("b", false)};
  store.nodes = {stored_node("a", "HK 01", "hk.example.com"), stored_node("b", "Hidden", "b.example.com"),
                 stored_node("gone", "Orphan", "o.example.com"),
                 with_protocol(stored_node("a", "Raw", "raw.example.com"), proto::Unknown{}),
                 with_protocol(stored_node("a", "JP Tokyo", "jp.example.com"),
                               proto::Shadowsocks{.method = "aes-128-gcm", .password = "p"})};
  return store;
}

TEST(NodeRows, ListOnlyWhatEnabledSubscriptionsHoldAndTheCoresCanRun) {
  auto store = node_list_fixture();
  EXPECT_EQ(names_of(collect_node_rows(store, node_list_inputs(store))),
            (std::vector<std::string>{"HK 01", "JP Tokyo"}));

  // Enabling b brings its node back in its stored place.
  store.subscriptions[1].enabled = true;
  EXPECT_EQ(names_of(collect_node_rows(store, node_list_inputs(store))),
            (std::vector<std::string>{"HK 01", "Hidden", "JP Tokyo"}));

  // sing-box cannot run the unknown node; a mihomo sidecar that passes its
  // text through can, once multi-core mode hands it over.
  store.nodes[3].node.raw = "- {name: Raw, type: custom}";
  store.settings.protocol_cores = {{.protocol = "unknown", .core = "mihomo"}};
  EXPECT_EQ(collect_node_rows(store, node_list_inputs(store)).size(), 3u);
  store.settings.multi_core_enabled = true;
  EXPECT_EQ(names_of(collect_node_rows(store, node_list_inputs(store))),
            (std::vector<std::string>{"HK 01", "Hidden", "Raw", "JP Tokyo"}));
  // Sidecars serve a sing-box main core only: under Xray the node goes again.
  store.settings.core_type = "xray";
  EXPECT_EQ(names_of(collect_node_rows(store, node_list_inputs(store))),
            (std::vector<std::string>{"HK 01", "Hidden", "JP Tokyo"}));
}

// The page is told of a version whose list shows other rows: a node added,
// removed, renamed or edited, a subscription or favourite mark changed, or
// a setting that decides what is listed; not of a measurement (it has its
// own event), nor of settings the list does not read.
TEST(NodeRowsDiffer, TellsChangesOfTheRowsApartFromMeasurementsAndOtherSettings) {
  const auto before = node_list_fixture();
  struct Case {
    std::string_view name;
    std::function<void(StoreData&)> change;
    bool differs;
  };
  const Case cases[] = {
      {"nothing", [](StoreData&) {}, false},
      {"a node reached for change and left as it was", [](StoreData& d) { d.nodes[0].node.name = "HK 01"; }, false},
      {"a measurement",
       [](StoreData& d) {
         d.nodes[0].node.latency_ms = 42;
         d.nodes[0].node.latency_at = 1700000000;
         d.nodes[0].latency_method = "clash_api";
       },
       false},
      {"a setting the list does not read", [](StoreData& d) { d.settings.glass_frost = !d.settings.glass_frost; }, false},
      {"a rename", [](StoreData& d) { d.nodes[0].node.name = "HK 02"; }, true},
      {"an edited node", [](StoreData& d) { d.nodes[4].node.port = 8443; }, true},
      {"a node added", [](StoreData& d) { d.nodes.push_back(stored_node("a", "US", "us.example.com")); }, true},
      {"a node removed", [](StoreData& d) { d.nodes.erase(d.nodes.begin()); }, true},
      {"a subscription switched on", [](StoreData& d) { d.subscriptions[1].enabled = true; }, true},
      {"a subscription renamed", [](StoreData& d) { d.subscriptions[0].name = "Beta"; }, true},
      {"a favourite mark", [&](StoreData& d) { d.favorite_nodes.insert(d.nodes[0].node.id); }, true},
      {"the main core", [](StoreData& d) { d.settings.core_type = "mihomo"; }, true},
      {"the sidecars", [](StoreData& d) { d.settings.multi_core_enabled = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto after = before;
    c.change(after);
    EXPECT_EQ(node_rows_differ(before, after), c.differs);
  }
}

TEST(NodeRows, ARowDropsImportTextAndCarriesItsSubscriptionAndMark) {
  auto store = node_list_fixture();
  auto& hk = store.nodes[0];
  hk.node.raw = "trojan://pw@hk.example.com:443";
  hk.node.server_dns = ServerDns{.nameservers = {"1.1.1.1"}};
  hk.node.source = "clash";
  store.favorite_nodes = {hk.node.id};
  const auto rows = collect_node_rows(store, node_list_inputs(store));
  ASSERT_EQ(rows.size(), 2u);
  const auto json = node_view_to_json(rows[0]);
  EXPECT_EQ(json.find("\"raw\""), std::string::npos) << json;
  EXPECT_EQ(json.find("server_dns"), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with(
      R"("source":"clash","latency_method":null,"subscription_id":"a","subscription_name":"Alpha Sub","favorite":true})"))
      << json;
  EXPECT_FALSE(rows[1].favorite);
}

TEST(NodeSearch, MatchesNameServerProtocolAndSubscriptionNameOnly) {
  const auto store = node_list_fixture();
  const auto inputs = node_list_inputs(store);
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {std::nullopt, {"HK 01", "JP Tokyo"}},
      {"   ", {"HK 01", "JP Tokyo"}},
      {" SHADOW ", {"JP Tokyo"}},        // protocol text "shadowsocks"
      {"tokyo", {"JP Tokyo"}},           // name, any case
      {"HK.EXAMPLE", {"HK 01"}},         // server
      {"alpha", {"HK 01", "JP Tokyo"}},  // subscription name
      {"443", {}},                       // the port is not searched
      {store.nodes[0].node.id, {}},      // nor the id
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    EXPECT_EQ(names_of(collect_node_rows_filtered(store, inputs, node_search_query(c.query))), c.names);
  }
}

TEST(NodeSort, NameAndLatencyOrdersAreStableAndOtherModesKeepStoreOrder) {
  auto row = [](std::string name, std::optional<std::uint32_t> ms, std::optional<std::int64_t> at) {
    return NodeView{.node = ProxyNode{.name = std::move(name), .latency_ms = ms, .latency_at = at}};
  };
  const std::vector<NodeView> rows = {row("beta", std::nullopt, std::nullopt),
                                      row("Alpha", 80, 1),
                                      row("untested", std::nullopt, std::nullopt),
                                      row("alpha", 35, 1),
                                      row("failed", std::nullopt, 5),
                                      row("Zed", 35, 1)};
  struct Case {
    std::optional<std::string> mode;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"name", {"Alpha", "alpha", "beta", "failed", "untested", "Zed"}},
      {"latency", {"alpha", "Zed", "Alpha", "failed", "beta", "untested"}},
      {"Name", {"beta", "Alpha", "untested", "alpha", "failed", "Zed"}},
      {"default", {"beta", "Alpha", "untested", "alpha", "failed", "Zed"}},
      {std::nullopt, {"beta", "Alpha", "untested", "alpha", "failed", "Zed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<none>"));
    auto sorted = rows;
    sort_node_list(sorted, c.mode);
    EXPECT_EQ(names_of(sorted), c.names);
  }
}

TEST(NodePage, ClampsOffsetAndLimit) {
  std::vector<NodeView> rows(450);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].node.name = std::to_string(i);
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::size_t count;
    std::uint64_t used_offset;
    std::string first;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 200, 0, "0"},
      {400, 200, 50, 400, "400"},
      {0, 0, 1, 0, "0"},
      {10, 100000, 440, 10, "10"},
      {450, 10, 0, 450, ""},
      {9999, std::nullopt, 0, 450, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.offset) + " " + ::testing::PrintToString(c.limit));
    const auto page = cut_node_page(rows, c.offset, c.limit);
    EXPECT_EQ(page.nodes.size(), std::min<std::size_t>(c.count, 500));
    EXPECT_EQ(page.total, 450u);
    EXPECT_EQ(page.offset, c.used_offset);
    if (!page.nodes.empty()) {
      EXPECT_EQ(page.nodes.front().node.name, c.first);
    }
  }
}

TEST(ShortIdNameMap, KeysAreIdPrefixesAndNamesStayWhole) {
  StoreData store;
  store.nodes = {stored_node("a", "香港 高速 01 — a name far longer than sixteen bytes", "hk.example.com"),
                 stored_node("a", "short", "s.example.com")};
  store.nodes[1].node.id = "abc";
  const auto names = short_id_name_map(store);
  const auto& long_id = store.nodes[0].node.id;
  EXPECT_EQ(names.at(long_id.substr(0, 16)), store.nodes[0].node.name);
  EXPECT_EQ(names.at("abc"), "short");
}

// The listing and the list's text made again from the version before are
// the ones made whole, edit after edit: a renamed node, a node no core runs
// any more, a new favourite, a subscription switched off and on, another
// core, nodes removed, added and moved.
TEST(NodeListTexts, EachVersionsListingAndTextAreThoseOfTheWholeVersion) {
  ListedNodes listed;
  // Pieces of one row and of two: every edit meets a piece's edge.
  NodeListTexts texts;
  NodeListTexts texts_of_ones(1);
  NodeListTexts texts_of_twos(2);
  auto version = std::make_shared<const StoreData>(node_list_fixture());
  const auto whole_rows = [](const StoreData& store) { return collect_node_rows(store, node_list_inputs(store)); };
  const auto listed_names = [](const ListedNodes::Listing& listing) {
    std::vector<std::string> names;
    for (const auto* stored : listing.nodes) names.push_back(stored->node.name);
    return names;
  };
  const std::function<void(StoreData&)> edits[] = {
      [](StoreData& s) { s.nodes[0].node.name = "HK 02"; },
      [](StoreData& s) { s.nodes[4].node.latency_ms = 42; },
      [](StoreData& s) { s.nodes[4] = with_protocol(s.nodes[4], proto::Unknown{}); },
      [](StoreData& s) { s.favorite_nodes.insert(s.nodes[0].node.id); },
      [](StoreData& s) { s.subscriptions[1].enabled = true; },
      [](StoreData& s) { s.subscriptions[0].name = "Renamed Sub"; },
      [](StoreData& s) { s.settings.core_type = "xray"; },
      [](StoreData& s) { s.nodes.erase(s.nodes.begin()); },
      [](StoreData& s) { s.nodes.push_back(stored_node("a", "New", "new.example.com")); },
      [](StoreData& s) { s.nodes.insert(s.nodes.begin(), stored_node("b", "First", "first.example.com")); },
      [](StoreData& s) {
        s.nodes.stable_sort([](const StoredNode& a, const StoredNode& b) { return a.node.name > b.node.name; });
      },
      [](StoreData&) {},
  };
  const auto check = [&] {
    const auto listing = listed.of(version);
    EXPECT_EQ(listed_names(*listing), names_of(whole_rows(*version)));
    const auto whole = node_view_list_to_json(whole_rows(*version));
    EXPECT_EQ(texts.build(*listing)->joined(), whole);
    EXPECT_EQ(texts_of_ones.build(*listing)->joined(), whole);
    EXPECT_EQ(texts_of_twos.build(*listing)->joined(), whole);
    EXPECT_EQ(listed.of(version), listing);
  };
  check();
  for (const auto& edit : edits) {
    StoreData next = *version;
    edit(next);
    version = std::make_shared<const StoreData>(std::move(next));
    check();
  }
}

// In a long list, an edit makes anew only the pieces whose rows it changed
// or moved, and the text is the one made whole: one node renamed, nodes
// removed and added near the start (every later row moves), the list sorted
// anew and many nodes replaced (rows found by address, past the first few
// misses).
TEST(NodeListTexts, AnEditOfALongListMakesOnlyThePiecesItChanged) {
  StoreData first;
  first.subscriptions = {url_subscription("a")};
  for (int i = 0; i < 100; ++i) {
    first.nodes.push_back(stored_node("a", "node " + std::to_string(i), "n" + std::to_string(i) + ".example.com"));
  }
  ListedNodes listed;
  NodeListTexts texts(8);  // 13 pieces, the last of 4 rows
  auto version = std::make_shared<const StoreData>(std::move(first));
  auto text = texts.build(*listed.of(version));
  struct Case {
    std::string_view name;
    std::function<void(StoreData&)> edit;
    std::size_t pieces_made;  // of the 13 rows' pieces; SIZE_MAX: not counted
  };
  const Case cases[] = {
      {"rename in the middle", [](StoreData& s) { s.nodes[42].node.name = "renamed"; }, 1},
      {"rename the last", [](StoreData& s) { s.nodes[99].node.name = "last"; }, 1},
      {"nothing", [](StoreData&) {}, 0},
      {"remove one near the start", [](StoreData& s) { s.nodes.erase(s.nodes.begin() + 3); }, 13},
      {"add one near the start",
       [](StoreData& s) { s.nodes.insert(s.nodes.begin() + 5, stored_node("a", "added", "added.example.com")); }, 13},
      {"sort anew",
       [](StoreData& s) {
         s.nodes.stable_sort([](const StoredNode& a, const StoredNode& b) { return a.node.name > b.node.name; });
       },
       SIZE_MAX},
      {"replace forty", [](StoreData& s) {
         for (int i = 10; i < 50; ++i) s.nodes[static_cast<std::size_t>(i)].node.latency_ms = i;
       }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StoreData next = *version;
    c.edit(next);
    version = std::make_shared<const StoreData>(std::move(next));
    auto next_text = texts.build(*listed.of(version));
    EXPECT_EQ(next_text->joined(), node_view_list_to_json(collect_node_rows(*version, node_list_inputs(*version))));
    std::set<const TextPiece*> before;
    for (const auto& piece : text->pieces()) before.insert(piece.get());
    std::size_t made = 0;
    for (const auto& piece : next_text->pieces()) made += before.contains(piece.get()) ? 0 : 1;
    if (c.pieces_made != SIZE_MAX) EXPECT_EQ(made, c.pieces_made);
    text = std::move(next_text);
  }
}

}  // namespace
}  // namespace brevanto::storage
