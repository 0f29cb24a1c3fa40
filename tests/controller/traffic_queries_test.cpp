/*
 * Checks the queries behind the traffic view, which answer from live data when they can and from a
 * cache when the core is switching or the runtime is busy. A scripted access object plays the live
 * side, and the fixture ties it to a cache and a last-query time through one state object. Each
 * test first fills the cache with fresh answers, then sets transition or busy and looks at what
 * the cache gives back. The later steps build on the cache left by the earlier ones. Request
 * matching and failure detection are tested apart, without that state.
 */
#include "controller/traffic_queries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brevanto::controller {
namespace {

// The download figure is there to tell a changed row from an old one with the same id.
ConnectionRecord rec(std::string id, std::uint64_t down = 0) { return {.id = std::move(id), .download = down}; }

// A traffic view whose fresh answers the test sets, with its locks busy or
// free at will.
class ScriptedAccess : public TrafficViewAccess, public TrafficViewReader {
 public:
  bool busy = false, cleared = false;
  RequestHistoryPage page;
  ConnectionChanges changes;
  std::vector<ConnectionRecord> rows;
  std::string seen_query;

  // While busy it returns false without running the callback, as a lock that could not be taken
  // would. Otherwise it passes itself as the reader, so the scripted fields below are the fresh
  // answers.
  bool try_fresh(const std::function<void(TrafficViewReader&)>& fresh) override {
    if (busy) return false;
    fresh(*this);
    return true;
  }
  // The callback runs only when clearing succeeds, which ties emptying the cached slots to
  // emptying the journal.
  bool try_clear_request_journal(const std::function<void()>& then) override {
    if (busy) return false;
    cleared = true;
    then();
    return true;
  }
  // Returns the scripted page whatever the limits and flag ask for; the query text is kept so a
  // test can see the form in which it arrived.
  RequestHistoryPage filter_request_journal(std::string_view q, std::optional<std::uint64_t>,
                                            std::optional<std::uint64_t>, bool) override {
    seen_query = q;
    return page;
  }
  ConnectionChanges diff_connection_rows(std::optional<std::uint64_t>, std::optional<std::uint64_t>) override {
    return changes;
  }
  std::vector<ConnectionRecord> connection_rows() override { return rows; }
};

class TrafficQueries : public ::testing::Test {
 protected:
  std::atomic<bool> transition{false};
  ScriptedAccess access;
  storage::NamedLock<QueryInstant> last{"last_conn_query"};
  storage::NamedLock<TrafficViewCache> cache{"traffic_view_cache"};
  // Declared last because members are initialised in order and this one is built from the four
  // above it. It sees later changes to them, which is how a test switches transition in the
  // middle.
  TrafficQueryState state{transition, access, last, cache};
};

TEST_F(TrafficQueries, RequestPagesFallBackToTheirOwnSlot) {
  access.page = {{rec("a"), rec("b")}, 7};
  auto fresh = query_request_journal(state, "  tok  ", 10, false, std::nullopt);
  EXPECT_EQ(fresh.entries.size(), 2u);
  EXPECT_EQ(access.seen_query, "tok");
  EXPECT_TRUE(last.lock()->has_value());  // the journal learns someone looks

  // From here answers come from the slot filled above. It is used only for the same text and
  // limit: 11 or no limit gives an empty page, not the two rows stored for 10.
  transition = true;
  EXPECT_EQ(query_request_journal(state, "tok", 10, false, std::nullopt).cursor, 7u);  // trimmed text matches
  EXPECT_TRUE(query_request_journal(state, "tok", 11, false, std::nullopt).entries.empty());
  EXPECT_TRUE(query_request_journal(state, "tok", std::nullopt, false, std::nullopt).entries.empty());
  EXPECT_TRUE(query_request_journal(state, "tok", 10, true, std::nullopt).entries.empty());  // other slot
  // A follow-up page cannot be served from the slot, so it comes back empty with the caller's own
  // cursor, 42, and not the slot's 7. The caller keeps its place and can ask again.
  const auto follow = query_request_journal(state, "tok", 10, false, 42);
  EXPECT_TRUE(follow.entries.empty());
  EXPECT_EQ(follow.cursor, 42u);

  // A busy runtime counts as a transition; a follow-up page leaves the slot alone.
  transition = false;
  access.page = {{rec("z")}, 9};
  query_request_journal(state, "tok", 10, false, 8);
  access.busy = true;
  // Still rows a and b. Had the page with z been stored, this would be one entry.
  EXPECT_EQ(query_request_journal(state, "tok", 10, false, std::nullopt).entries.size(), 2u);

  // Clearing: refused while busy or switching, else the slots lose entries.
  EXPECT_EQ(clear_request_history_impl(state).error().message(), "core error: 内核正忙，请稍候");
  transition = true;
  // Busy is still set here, so the switching message shows that the transition is checked first.
  EXPECT_EQ(clear_request_history_impl(state).error().message(), "core error: 内核正在切换，请稍候");
  EXPECT_FALSE(access.cleared);
  transition = false;
  access.busy = false;
  ASSERT_TRUE(clear_request_history_impl(state));
  EXPECT_TRUE(access.cleared);
  EXPECT_TRUE(cache.lock()->requests_slot.entries.empty());
  // The entries are gone, but the cursor keeps its value from before the clearing.
  EXPECT_EQ(cache.lock()->requests_slot.cursor, 7u);
}

TEST_F(TrafficQueries, TheCacheFollowsDiffsAsAClientWould) {
  // A full answer seeds the cache, and the patches below are applied on top of it, so these steps
  // cannot be reordered.
  access.changes = {.rows = {rec("a"), rec("b"), rec("c")},
                    .order_ids = std::vector<std::string>{"a", "b", "c"},
                    .order_revision = 1,
                    .revision = 3,
                    .full = true};
  connection_changes_since(state, std::nullopt, std::nullopt);
  // Patch without order: b removed, c changed, an unknown row not added.
  access.changes = {.rows = {rec("c", 5), rec("x")}, .removed_ids = {"b"}, .order_revision = 1, .revision = 4};
  // Without order_ids, x has no place to go. The remaining rows keep their order, so c moves up to
  // index 1 and has its download replaced by 5.
  connection_changes_since(state, 3, 1);
  EXPECT_EQ(connection_row_ids(cache.lock()->rows), (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(cache.lock()->rows[1].download, 5u);
  // Patch with a new order.
  access.changes = {.rows = {rec("d")},
                    .order_ids = std::vector<std::string>{"d", "c", "c", "gone", "a"},
                    .order_revision = 2,
                    .revision = 5};
  // The new order is walked id by id: d comes from the patch, c is taken once despite being listed
  // twice, "gone" has no row and is skipped, and a is kept from the cache.
  connection_changes_since(state, 4, 1);
  EXPECT_EQ(connection_row_ids(cache.lock()->rows), (std::vector<std::string>{"d", "c", "a"}));
  // An unchanged answer leaves the cache alone.
  access.changes = {.order_revision = 2, .revision = 5, .unchanged = true};
  EXPECT_TRUE(connection_changes_since(state, 5, 2).unchanged);

  transition = true;
  // Revision 5 is what the cache holds, so the caller is up to date. The next call is at revision
  // 1, and as the cache keeps no history of changes, it gets the complete list.
  EXPECT_TRUE(connection_changes_since(state, 5, std::nullopt).unchanged);
  auto cached = connection_changes_since(state, 1, 2);
  EXPECT_TRUE(cached.full);
  EXPECT_EQ(cached.order_ids, (std::vector<std::string>{"d", "c", "a"}));
  EXPECT_EQ(cached.revision, 5u);

  // A fresh full list replaces the rows but keeps the diff's revisions.
  transition = false;
  access.rows = {rec("q")};
  EXPECT_EQ(list_connections_view(state).size(), 1u);
  transition = true;
  cached = connection_changes_since(state, std::nullopt, std::nullopt);
  EXPECT_EQ(cached.order_ids, (std::vector<std::string>{"q"}));
  // Keeping 5 matters because the plain list carries no revision of its own.
  EXPECT_EQ(cached.revision, 5u);
  EXPECT_EQ(list_connections_view(state).size(), 1u);

  const auto j = connection_changes_json(cached);
  EXPECT_EQ(j["order_ids"], nlohmann::json({"q"}));
  EXPECT_EQ(j["full"], true);
  // A missing order is written as null rather than left out, so a client can tell it from an empty
  // list.
  EXPECT_TRUE(connection_changes_json({}).at("order_ids").is_null());
}

TEST(TrafficRequests, FailuresAndQueryMatches) {
  struct Case {
    std::uint64_t up, down;
    std::int64_t duration;
    bool failed;
  };
  // Size alone does not decide: 2000 bytes in one direction is fine, while 1000 each way over 2900
  // counts as failed. With no bytes at all, 14000 is a failure and 16000 is not.
  for (const auto& c : std::vector<Case>{{2000, 0, 10, false}, {0, 2000, 10, false}, {1000, 1000, 2900, true},
                                         {500, 0, 5000, false}, {0, 0, 14000, true}, {0, 0, 16000, false}}) {
    // Both times are offset by 1000, so the test depends on their difference and not on closed_at
    // itself.
    RequestRecord r{.closed_at = 1000 + c.duration, .upload = c.up, .download = c.down, .first_seen = 1000};
    EXPECT_EQ(is_failed_request(r), c.failed) << c.up << " " << c.down << " " << c.duration;
  }
  RequestRecord r{.host = "site.example", .chains = {"a", "b"}};
  EXPECT_TRUE(request_matches(r, ""));
  EXPECT_TRUE(request_matches(r, "SITE.Example"));
  // The chain is searched as one text joined with " > ", in the order stored.
  EXPECT_TRUE(request_matches(r, "a > b"));
  EXPECT_FALSE(request_matches(r, "nothing"));
  RequestRecord accented{.host = "\u00e9t\u00e9"};
  // Case is folded for ASCII letters only: a capital T finds the t, but a capital accented E does
  // not find the small one.
  EXPECT_FALSE(request_matches(accented, "\u00c9T\u00c9"));
  EXPECT_TRUE(request_matches(accented, "\u00e9T"));
}

}  // namespace
}  // namespace brevanto::controller
