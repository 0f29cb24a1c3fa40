/*
 * Feeds hand-made connection batches into the traffic view and checks what can be read out of it:
 * speeds, connection diffs, the request journal and figures per node. One batch updates the
 * snapshot and the journal together: an id that is absent from it leaves the snapshot, and its
 * journal entry is closed. Readers catch up by passing back a revision, an order revision or a
 * journal cursor from an earlier answer. Time is handed in, so the tests need no waiting. The last
 * test builds node names from a store instead.
 */
#include "runtime/traffic_view.hpp"

#include <gtest/gtest.h>

#include "domain/node_id.hpp"
#include "runtime/node_activity.hpp"
#include "storage/store_data.hpp"
#include "support/sample_store.hpp"

namespace brevanto::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fields other than the id and the two totals are fixed, so equal arguments give equal samples,
// which the test of an identical batch relies on.
ConnectionSample sample(std::string id, std::uint64_t up = 0, std::uint64_t down = 0) {
  ConnectionSample s;
  s.id = std::move(id);
  s.destination = "example.com:443";
  s.host = "example.com";
  s.network = "tcp";
  s.node_tag = "node-a";
  s.chains = {"node-a", "Proxy"};
  s.upload = up;
  s.download = down;
  return s;
}

// Feeds batches at controlled times: wall milliseconds and the steady clock
// move together.
struct Feed {
  TrafficView view;
  std::int64_t ms = 1'700'000'000'000;
  Clock::time_point mono{};

  // The step counts from the previous batch and not from the start of the test.
  void at(std::int64_t step_ms, std::vector<ConnectionSample> samples, std::uint64_t up = 0, std::uint64_t down = 0) {
    ms += step_ms;
    mono += std::chrono::milliseconds(step_ms);
    update_traffic_view(view, SampleBatch{std::move(samples), up, down}, ms, mono);
  }
  std::vector<std::string> ids(const RequestPage& page) {
    std::vector<std::string> out;
    // Copies the keys out, as the page holds pointers to entries and not the entries themselves.
    for (auto* e : page.entries) out.push_back(e->key);
    return out;
  }
};

TEST(UpdateTrafficView, ComputesSpeedsFromTotals) {
  Feed f;
  f.at(0, {}, 1000, 5000);
  f.at(1000, {}, 3000, 9000);
  // One second apart: 3000 - 1000 gives 2000 up, and 9000 - 5000 gives 4000 down.
  EXPECT_EQ(f.view.upload_speed, 2000u);
  EXPECT_EQ(f.view.download_speed, 4000u);
  // Too close to the previous batch: speeds stay, totals follow.
  f.at(20, {}, 9000, 9000);
  // Over 20 ms the 6000 new bytes would have read as 300000 per second.
  EXPECT_EQ(f.view.upload_speed, 2000u);
  EXPECT_EQ(f.view.last_sample->upload_total, 9000u);
  // A restarted core counts from zero again: no huge figure.
  f.at(1000, {}, 100, 100);
  // The total fell from 9000 to 100, where an unsigned subtraction would wrap around.
  EXPECT_EQ(f.view.upload_speed, 0u);
  EXPECT_EQ(f.view.download_speed, 0u);
}

TEST(UpdateTrafficView, ClosesAndReopensJournalEntries) {
  Feed f;
  f.at(0, {sample("a", 10, 20), sample("b")});
  const auto opened = f.ms;
  f.at(500, {sample("b")});
  // This reference is used up to the next batch; after that the entry is looked up again.
  const auto& a = f.view.entries.at("a");
  EXPECT_TRUE(a.closed);
  // The closing time is that of the first batch without the id, 500 ms after the last one that
  // listed it.
  EXPECT_EQ(a.closed_at, f.ms);
  EXPECT_EQ(a.last_seen, f.ms);
  // Closings are numbered from 1; b is still open and has no part in the count.
  EXPECT_EQ(a.sequence, 1u);
  f.at(500, {sample("a", 5, 50), sample("b")});
  EXPECT_FALSE(f.view.entries.at("a").closed);
  // Reopening continues the old entry instead of starting a new one.
  EXPECT_EQ(f.view.entries.at("a").first_seen, opened);
  // The larger total is kept in each direction: 10 over 5 for upload, 50 over 20 for download.
  EXPECT_EQ(f.view.entries.at("a").upload, 10u);
  EXPECT_EQ(f.view.entries.at("a").download, 50u);

  // An id of blanks counts as none, so the key is joined from network, destination, source,
  // process and start.
  ConnectionSample anonymous = sample("  ");
  anonymous.source = "10.0.0.2:5000";
  anonymous.process = "curl";
  anonymous.start = "2024-01-01T00:00:00Z";
  EXPECT_EQ(connection_key(anonymous), "tcp|example.com:443|10.0.0.2:5000|curl|2024-01-01T00:00:00Z");
}

TEST(UpdateTrafficView, ForgetsTheOldestBeyondThreeThousand) {
  Feed f;
  std::vector<ConnectionSample> many;
  for (int i = 0; i < 3000; ++i) many.push_back(sample("c" + std::to_string(i)));
  f.at(0, many);
  // One more than the journal holds. The oldest entry, c0, has to go although it is in the batch
  // and still live.
  many.push_back(sample("c3000"));
  f.at(100, many);
  EXPECT_EQ(f.view.entries.size(), 3000u);
  EXPECT_FALSE(f.view.entries.contains("c0"));
  EXPECT_EQ(f.view.journal_order.front(), "c3000");
  // Still live: it comes back as a new entry at the front.
  f.at(100, {sample("c0")});
  EXPECT_TRUE(f.view.entries.contains("c0"));
  EXPECT_EQ(f.view.journal_order.front(), "c0");
}

TEST(DiffConnections, AnswersOnlyWhatChanged) {
  Feed f;
  f.at(0, {sample("a"), sample("b")});
  const auto first = f.view.revision;
  // A caller that is already at the current revision gets an empty answer.
  auto same = diff_connections(f.view, first, f.view.order_revision);
  EXPECT_TRUE(same.unchanged);
  EXPECT_TRUE(same.changed.empty());

  // An identical batch costs no revision.
  f.at(1000, {sample("a"), sample("b")});
  EXPECT_EQ(f.view.revision, first);

  // Relative to the first batch, a has new totals, b is gone and c is new.
  f.at(1000, {sample("a", 100), sample("c")});
  auto diff = diff_connections(f.view, first, f.view.order_revision);
  EXPECT_FALSE(diff.full);
  ASSERT_EQ(diff.changed.size(), 2u);
  EXPECT_EQ(diff.changed[0]->id, "a");
  EXPECT_EQ(diff.changed[1]->id, "c");
  EXPECT_EQ(diff.removed_ids, std::vector<std::string>{"b"});
  EXPECT_FALSE(diff.order_ids);  // the caller has the current order
  EXPECT_EQ(diff_connections(f.view, first, std::nullopt).order_ids, (std::vector<std::string>{"a", "c"}));

  // A caller without a revision holds nothing yet, so there is nothing to tell it to remove.
  auto full = diff_connections(f.view, std::nullopt, std::nullopt);
  EXPECT_TRUE(full.full);
  EXPECT_EQ(full.changed.size(), 2u);
  EXPECT_TRUE(full.removed_ids.empty());

  // Past the removal log's reach, the answer is full again.
  f.view.removal_floor = first + 1;
  EXPECT_TRUE(diff_connections(f.view, first, f.view.order_revision).full);

  clear_connection_snapshot(f.view);
  // Clearing the snapshot is a change with a revision of its own, so asking from one revision
  // earlier lists the ids that went.
  auto after_stop = diff_connections(f.view, f.view.revision - 1, f.view.order_revision);
  EXPECT_EQ(after_stop.removed_ids, (std::vector<std::string>{"a", "c"}));
  // The journal is separate: emptying the snapshot does not close its entries.
  EXPECT_FALSE(f.view.entries.at("a").closed);
}

TEST(FilterRequestJournal, ListsClosedRequestsByAppearanceOrByClosing) {
  Feed f;
  f.at(0, {sample("a"), sample("b")});
  f.at(10, {sample("a"), sample("b"), sample("c")});
  f.at(10, {sample("b")});  // a and c close, in snapshot order
  f.at(10, {});             // b closes last
  auto page = filter_request_journal(f.view, std::nullopt, std::nullopt, std::nullopt, false);
  // Without a cursor the newest appearance comes first. Within the first batch b was added after
  // a, so b precedes a.
  EXPECT_EQ(f.ids(page), (std::vector<std::string>{"c", "b", "a"}));
  EXPECT_EQ(page.cursor, 3u);
  // A cursor, even 0, switches to closing order: a is 1, c is 2 and b is 3.
  auto later = filter_request_journal(f.view, std::nullopt, std::nullopt, 0, false);
  EXPECT_EQ(f.ids(later), (std::vector<std::string>{"a", "c", "b"}));
  // After closing 1 and with room for one entry, the page holds c. Its cursor stops at 2 and not
  // at the newest closing, so the next page starts with b.
  auto limited = filter_request_journal(f.view, std::nullopt, 1, 1, false);
  EXPECT_EQ(f.ids(limited), std::vector<std::string>{"c"});
  EXPECT_EQ(limited.cursor, 2u);

  clear_request_journal(f.view);
  EXPECT_TRUE(f.view.entries.empty());
  EXPECT_TRUE(f.view.journal_order.empty());
}

TEST(IsFailedRequest, JudgesBytesAndDuration) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t duration_ms;
    bool failed;
  };
  // Few bytes in a short time count as failed. With no bytes at all, 10 seconds is still a failure
  // but 20 seconds is not.
  for (const auto& c : {Case{500, 2000, true}, Case{0, 10000, true}, Case{0, 20000, false}, Case{2000, 1000, false}}) {
    JournalEntry e;
    // The figure applies to both directions, so 500 means 1000 bytes in total.
    e.upload = e.download = c.bytes;
    e.first_seen = 1000;
    e.closed_at = 1000 + c.duration_ms;
    e.closed = true;
    EXPECT_EQ(is_failed_request(e), c.failed) << c.bytes << " bytes, " << c.duration_ms << " ms";
  }
}

TEST(JournalEntryMatches, IgnoresCaseAndBlankQueries) {
  JournalEntry e;
  e.host = "video.example.com";
  e.chains = {"node-a", "Proxy"};
  EXPECT_TRUE(journal_entry_matches(e, "VIDEO"));
  EXPECT_TRUE(journal_entry_matches(e, "   "));
  // The chain is searched as joined text, "node-a > Proxy", so a query can span two of its parts.
  EXPECT_TRUE(journal_entry_matches(e, "node-a > proxy"));
  EXPECT_FALSE(journal_entry_matches(e, "audio"));
}

TEST(NodeTrafficStats, CountsRequestsAndErrorsPerNode) {
  Feed f;
  auto through = [](std::string id, std::vector<std::string> chain, std::uint64_t bytes) {
    auto s = sample(std::move(id), bytes, bytes);
    // Must come before the next line, which moves the chain away.
    s.node_tag = chain.front();
    s.chains = std::move(chain);
    return s;
  };
  // A request with neither a host nor a usable destination, sent through node-b alone.
  auto unknown_target = through("u", {"node-b"}, 0);
  unknown_target.host.clear();
  unknown_target.destination = "—";
  f.at(0, {through("ok", {"node-a", "node-b", "node-a"}, 5000), through("f1", {"node-a"}, 0),
           through("f2", {"node-a"}, 0), unknown_target, through("open", {"node-a"}, 0)});
  // Closes the four requests that are missing here. Those with zero bytes lasted one second and
  // count as failed.
  f.at(1000, {through("open", {"node-a"}, 0)});
  record_node_log_error(f.view, "node-a", "dial tcp: i/o timeout", f.ms);

  auto stats = node_traffic_stats(f.view, {"node-a", "node-b", "", "node-c"}, 20000, f.ms);
  // The empty tag is dropped, while node-c gets a row of zeros although nothing went through it.
  EXPECT_EQ(stats.size(), 3u);
  // ok (once, though named twice), f1, f2 and the error; the open one never.
  EXPECT_EQ(stats["node-a"].events, 4u);
  // f1, f2 and the logged error; ok moved enough bytes.
  EXPECT_EQ(stats["node-a"].failures, 3u);
  EXPECT_EQ(stats["node-a"].targets, 2u);
  // Counts ok, which passed node-b in mid-chain, and u, which failed.
  EXPECT_EQ(stats["node-b"], (NodeTrafficStat{2, 1, 2, 1, 0}));
  EXPECT_EQ(stats["node-c"], NodeTrafficStat{});
  EXPECT_EQ(node_traffic_stat(f.view, "", 20000, f.ms), NodeTrafficStat{});
  // Outside the window nothing counts.
  EXPECT_EQ(node_traffic_stat(f.view, "node-a", 20000, f.ms + 60000).events, 0u);
}

TEST(NodeTrafficStats, TakesTheStreakFromTheNewestEvents) {
  Feed f;
  f.at(0, {sample("ok", 5000, 5000)});
  f.at(1000, {});
  // Dated from the moment ok closed onwards, so the errors are the newest events in the order they
  // were recorded.
  for (int i = 0; i < 3; ++i) record_node_log_error(f.view, "node-a", "refused", f.ms + i);
  EXPECT_EQ(node_traffic_stat(f.view, "node-a", 20000, f.ms + 10).failure_streak, 3u);
  f.at(1000, {sample("ok2", 5000, 5000)});
  f.at(1000, {});
  // The errors are still inside the window, but the success that closed after them ends the
  // streak.
  EXPECT_EQ(node_traffic_stat(f.view, "node-a", 20000, f.ms).failure_streak, 0u);
}

TEST(RecordNodeLogError, KeepsAtMost512RecentErrors) {
  TrafficView view;
  // One more than the limit, so e0 is pushed out and e1 becomes the oldest.
  for (int i = 0; i < 513; ++i) record_node_log_error(view, "node-a", "e" + std::to_string(i), 1000 + i);
  EXPECT_EQ(view.node_errors.size(), 512u);
  EXPECT_EQ(view.node_errors.front().text, "e1");
  // More than two minutes after e512, so age removes the 512 older errors and not just the limit
  // on their number.
  record_node_log_error(view, "node-a", "late", 1000 + 513 + 120001);
  EXPECT_EQ(view.node_errors.size(), 1u);
}

}  // namespace
}  // namespace brevanto::runtime

namespace brevanto::runtime {
namespace {

TEST(BuildNodeNameIndex, NamesNodesOfEnabledSubscriptionsByTag) {
  StoreData store;
  store.subscriptions = {testing::url_subscription("on"), testing::url_subscription("off", false)};
  store.nodes = {testing::stored_node("on", "Tokyo", "jp.example.com"),
                 testing::stored_node("off", "Paris", "fr.example.com")};
  auto index = build_node_name_index(store);
  // The node of the disabled subscription has no entry.
  ASSERT_EQ(index.size(), 1u);
  const auto& names = index.at(node_outbound_tag(store.nodes[0].node.id));
  EXPECT_EQ(names.node_name, "Tokyo");
  EXPECT_EQ(names.subscription_name, "sub on");
}

}  // namespace
}  // namespace brevanto::runtime
