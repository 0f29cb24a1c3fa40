/*
 * Drives the subscription commands against a real AppState in a temporary directory and a local
 * HTTP server, then checks the JSON answers, the store and the files on disk. Each test builds its
 * arguments as JSON text, calls a command and reads the store again through subs() or nodes_of().
 * The shared counter applies shows how often a command made the settings effects run, and the
 * recording proxy stands for a core that is running or not. The overlap tests depend on response
 * delays, so their threads must be joined before the store is read. RefreshTable is also tested
 * alone, without the fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "app/state.hpp"
#include "commands/subscription.hpp"
#include "commands/subscription_tasks.hpp"
#include "json/parse.hpp"
#include "storage/subscription_files.hpp"
#include "support/http_test_server.hpp"
#include "support/counting_effects.hpp"
#include "support/json_read.hpp"
#include "support/recording_proxy_control.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::HttpTestResponse;
using testing::HttpTestServer;
using testing::parse_value;

// Compared byte for byte with the stored subscription file, so the trailing newline counts. The
// longer list below starts with the same two nodes, which makes a refresh visible as a count going
// from 2 to 3.
constexpr std::string_view k_two_nodes = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";
constexpr std::string_view k_three_nodes =
    "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\ntrojan://pw@c.example:443#C\n";

// Member order matters: state is built from dir.path(), and its effects object is given applies,
// so both are declared before state and destroyed after it.
class SubscriptionStore : public ::testing::Test {
 protected:
  // Runs after the members are built and swaps in the counting effects, so that a command reaching
  // the settings effects shows up in applies.
  SubscriptionStore() { state.settings_effects = std::make_unique<testing::CountingEffects>(applies); }

  // Unwraps a successful answer. A failure is recorded with the command's error and gives a null
  // value, because a function that returns a value cannot use ASSERT.
  json::Value ok(const CommandResult& result) {
    EXPECT_TRUE(result) << result.error();
    return result ? parse_value(*result) : json::Value();
  }
  // extra is pasted in right after the url's closing quote, so it must begin with a comma:
  // `,"autoUpdate":true` becomes one more key of the same object.
  std::string add_url(std::string_view path, std::string extra = "") {
    auto result = ok(add_subscription_url(
        state, parse_value(R"({"name":null,"url":")" + server.url(path) + "\"" + extra + "}")));
    return result["subscription"]["id"].get<std::string>();
  }
  // Returns a copy. A test that runs another command has to call this again to see the change.
  std::vector<Subscription> subs() { return state.store.read()->subscriptions.to_vector(); }
  // Counts over the nodes of all subscriptions by their owner's id, so nodes left behind by a
  // replaced source would be counted too.
  std::size_t nodes_of(const std::string& id) {
    auto data = testing::in_memory_edit(state.store);
    return std::count_if(data->nodes.begin(), data->nodes.end(),
                         [&](const StoredNode& n) { return n.subscription_id == id; });
  }

  testing::TempDir dir;
  std::atomic<int> applies = 0;
  // The store starts with a schema version and nothing else, so the first subscription a test adds
  // is at index 0.
  AppState state{dir.path(), std::nullopt, StoreData{.schema_version = k_store_schema_version}};
  testing::RecordingProxyControl proxy;
  HttpTestServer server;
};

TEST_F(SubscriptionStore, AddUrlStoresTheFirstEnabledAndLaterOnesDisabledWithTheirOwnIds) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  // The url has a blank on both sides and must still be fetched. The interval of 0 is there to
  // meet the lower bound checked below.
  const auto first = ok(add_subscription_url(
      state, parse_value(R"({"url":" )" + server.url("/sub") + R"( ","autoUpdate":true,"autoUpdateIntervalMin":0})")));
  EXPECT_EQ(first["subscription"]["enabled"], true);
  EXPECT_EQ(first["node_count"], 2);
  EXPECT_FALSE(first.contains("skipped"));
  EXPECT_EQ(applies, 1);

  // The same URL again: a second subscription, disabled, and the core's nodes unchanged.
  const auto second = ok(add_subscription_url(state, parse_value(R"({"url":")" + server.url("/sub") + "\"}")));
  // Being a duplicate is no error. The second one is stored with its own nodes but stays disabled,
  // which is why the effects do not run again.
  EXPECT_EQ(second["subscription"]["enabled"], false);
  EXPECT_EQ(applies, 1);

  const auto stored = subs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].id, stored[1].id);
  EXPECT_EQ(stored[0].auto_update_interval_min, 1u);  // 0 is raised to 1
  EXPECT_TRUE(stored[0].auto_update);
  // Without an interval in the arguments the default is a day: 24 * 60 = 1440 minutes.
  EXPECT_EQ(stored[1].auto_update_interval_min, 1440u);
  EXPECT_FALSE(stored[1].auto_update);
  EXPECT_EQ(nodes_of(stored[0].id), 2u);
  EXPECT_EQ(nodes_of(stored[1].id), 2u);
  EXPECT_EQ(storage::read_subscription_file(dir.path(), stored[0].id), std::string(k_two_nodes));
}

TEST_F(SubscriptionStore, ConcurrentAddsOfOneUrlKeepBothSubscriptions) {
  // The delay holds both requests open together, so each add is still fetching when the other
  // starts.
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes), .delay = std::chrono::milliseconds(150)});
  std::thread other([&] { add_url("/sub"); });
  add_url("/sub");
  other.join();
  const auto stored = subs();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(stored[0].id, stored[1].id);
  // The sum is checked because either thread may be stored first; two adds of two nodes must give
  // 4.
  EXPECT_EQ(nodes_of(stored[0].id) + nodes_of(stored[1].id), 4u);
}

TEST_F(SubscriptionStore, AFailedFetchStoresNothing) {
  server.respond("/gone", {.status = 404});
  const auto result = add_subscription_url(state, parse_value(R"({"url":")" + server.url("/gone?token=x") + "\"}"));
  // The whole message is compared, so the url and its token must not appear in it.
  EXPECT_EQ(result, CommandResult(std::unexpected("fetch failed: http status 404 Not Found")));
  EXPECT_TRUE(subs().empty());
  // Not even the directory may be created, which means the fetch has to succeed before anything is
  // written.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "subscriptions"));
  EXPECT_EQ(applies, 0);
}

TEST_F(SubscriptionStore, RefreshReplacesNodesKeepsTheRecordAndSharesOneFetch) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  const auto id = add_url("/sub");
  {
    // Edited directly because an add raises 0 to 1 and could not produce this record. The inner
    // scope releases the edit before the refreshes start.
    auto data = testing::in_memory_edit(state.store);
    data->subscriptions[0].name = "renamed";
    data->subscriptions[0].auto_update_interval_min = 0;
  }
  // Takes the place of the first answer. Its file name would suggest another subscription name,
  // which must not replace "renamed", and the delay lets the second refresh arrive while the first
  // is fetching.
  server.respond("/sub", {.status = 200,
                          .headers = {{"Content-Disposition", "attachment; filename=other.yaml"}},
                          .body = std::string(k_three_nodes),
                          .delay = std::chrono::milliseconds(200)});
  // The add has already made a request, so only the difference is compared.
  const auto before = server.request_count();
  CommandResult a, b;
  std::thread other([&] { a = refresh_subscription(state, parse_value(R"({"id":")" + id + "\"}")); });
  b = refresh_subscription(state, parse_value(R"({"id":")" + id + "\"}"));
  other.join();
  ASSERT_TRUE(a) << a.error();
  // Both callers get the same answer, so checking a for success covers b as well.
  EXPECT_EQ(a, b);
  EXPECT_EQ(server.request_count() - before, 1u);
  EXPECT_EQ(nodes_of(id), 3u);
  EXPECT_EQ(subs()[0].name, "renamed");
  // The refresh raises the stored 0 to the minimum of 1.
  EXPECT_EQ(subs()[0].auto_update_interval_min, 1u);
  EXPECT_TRUE(subs()[0].enabled);
  // One apply came from the add and one from the refresh; two callers sharing a fetch must not
  // make it 3.
  EXPECT_EQ(applies, 2);  // the enabled nodes changed

  EXPECT_EQ(refresh_subscription(state, parse_value(R"({"id":"nope"})")),
            CommandResult(std::unexpected("item not found: nope")));
}

TEST_F(SubscriptionStore, RefreshDropsItsResultWhenTheSourceChangedMeanwhile) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  const auto id = add_url("/sub");
  // The timing is the test: the fetch takes 300 ms, the update lands at about 100 ms, and the
  // refresh then returns with nodes of a source that is no longer stored.
  server.respond("/sub", {.status = 200, .body = std::string(k_three_nodes), .delay = std::chrono::milliseconds(300)});
  CommandResult refreshed;
  std::thread refresh([&] { refreshed = refresh_subscription(state, parse_value(R"({"id":")" + id + "\"}")); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ok(update_subscription(state, parse_value(R"({"id":")" + id + R"(","kind":"text","content":"trojan://pw@z.example:443#Z"})")));
  refresh.join();
  EXPECT_EQ(refreshed, CommandResult(std::unexpected(std::string(k_source_changed))));
  // The one node of the new text. A count of 3 would mean that the late fetch had overwritten the
  // update.
  EXPECT_EQ(nodes_of(id), 1u);
  EXPECT_FALSE(subs()[0].auto_update);
}

// The first claim of a key yields a Slot, which must publish, and further claims yield a shared
// Cell to wait on. std::get throws if a claim has the wrong role, so the casts are checks too.
TEST(RefreshTableTest, FollowersGetTheResultOrTheCancellation) {
  RefreshTable table;
  {
    auto leader = table.claim("a");
    auto follower = std::get<std::shared_ptr<RefreshTable::Cell>>(table.claim("a"));
    { auto slot = std::move(std::get<RefreshTable::Slot>(leader)); }  // dropped without a result
    // Dropping the Slot has to wake its followers with an error; otherwise this wait would block
    // for good.
    EXPECT_EQ(RefreshTable::wait(*follower), ImportAnswer(std::unexpected(std::string(k_refresh_cancelled))));
  }
  // The entry is gone: the next claim leads again, and a follower that comes
  // after the publish still reads the result.
  auto leader = table.claim("a");
  ASSERT_TRUE(std::holds_alternative<RefreshTable::Slot>(leader));
  auto follower = std::get<std::shared_ptr<RefreshTable::Cell>>(table.claim("a"));
  // Published before the wait on the same thread, so wait must return the stored result without
  // needing another wake-up.
  std::get<RefreshTable::Slot>(leader).publish(std::unexpected(std::string("boom")));
  EXPECT_EQ(RefreshTable::wait(*follower), ImportAnswer(std::unexpected(std::string("boom"))));
}

TEST_F(SubscriptionStore, UpdateChecksTheIdFirstThenTheKindAndItsFields) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  const auto id = add_url("/sub");
  // The first row is wrong in both id and kind, and the id error wins. Kinds ignore case but are
  // not trimmed: "URL" passes while " url" is refused. "singbox" is accepted like "custom",
  // although the message lists only the latter.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"id":"missing","kind":"bogus"})", "item not found: missing"},
      {R"({"id":")" + id + R"(","kind":" url"})", "kind must be url, file, text, node, or custom"},
      {R"({"id":")" + id + R"(","kind":"URL","url":"  "})", "url is required"},
      {R"({"id":")" + id + R"(","kind":"Url","url":"ftp://x"})", "fetch failed: url must start with http:// or https://"},
      {R"({"id":")" + id + R"(","kind":"file"})", "path is required"},
      {R"({"id":")" + id + R"(","kind":"text","content":" "})", "content is required"},
      {R"({"id":")" + id + R"(","kind":"singbox"})", "content or path is required"},
      {R"({"id":")" + id + R"(","kind":"custom","path":"/no/such/file"})", "file not found: /no/such/file"},
      {R"({"id":")" + id + R"(","kind":"node","uri":null,"node":null})",
       "subscription parse error: node requires a share URI or a filled form"},
  };
  for (const auto& [args, error] : cases)
    EXPECT_EQ(update_subscription(state, parse_value(args)), CommandResult(std::unexpected(error))) << args;
  // None of the refused updates may have touched the nodes from the add.
  EXPECT_EQ(nodes_of(id), 2u);
}

TEST_F(SubscriptionStore, UpdateKeepsPlaceAndEnabledAndAppliesThePolicyByKind) {
  server.respond("/a", {.status = 200, .body = std::string(k_two_nodes)});
  server.respond("/b", {.status = 200, .body = std::string(k_three_nodes)});
  const auto first = add_url("/a", R"(,"autoUpdate":true,"userAgent":"ua")");
  const auto second = add_url("/b");
  // Moves the first subscription from /a to /b while leaving out autoUpdate and userAgent. The two
  // behave differently: the former keeps its stored value, the latter is cleared.
  ok(update_subscription(state, parse_value(R"({"id":")" + first + R"(","name":"  Mine  ","kind":"url","url":")" +
                                            server.url("/b") + R"(","autoUpdateIntervalMin":0})")));
  auto stored = subs();
  EXPECT_EQ(stored[0].id, first);
  EXPECT_EQ(stored[0].name, "Mine");
  EXPECT_TRUE(stored[0].enabled);
  EXPECT_TRUE(stored[0].auto_update);  // null keeps it
  EXPECT_EQ(stored[0].auto_update_interval_min, 1u);
  EXPECT_EQ(stored[0].user_agent, std::nullopt);  // not carried over
  EXPECT_EQ(nodes_of(first), 3u);

  // Asks for proxy and automatic updates on a text source, which has nothing to fetch. Both must
  // come out false and the interval must go back to 1440.
  ok(update_subscription(state, parse_value(R"({"id":")" + second +
                                            R"(","name":" ","kind":"text","content":"trojan://pw@z.example:443#Z",)"
                                            R"("viaProxy":true,"autoUpdate":true})")));
  stored = subs();
  EXPECT_EQ(stored[1].id, second);
  EXPECT_FALSE(stored[1].enabled);
  EXPECT_FALSE(stored[1].via_proxy);
  EXPECT_FALSE(stored[1].auto_update);
  EXPECT_EQ(stored[1].auto_update_interval_min, 1440u);
  EXPECT_TRUE(std::holds_alternative<subscription_source::Text>(stored[1].source));
}

TEST_F(SubscriptionStore, RemovingTheEnabledSubscriptionRebuildsWhileAnotherTakesOver) {
  {
    // Placed in the store directly, so no fetch is needed and the counter is still 0 when the
    // removal runs.
    auto data = testing::in_memory_edit(state.store);
    data->subscriptions = {testing::url_subscription("a", true), testing::url_subscription("b", false),
                           testing::url_subscription("c", false)};
  }
  proxy.running = true;
  ok(remove_subscription(state, proxy, parse_value(R"({"id":"a"})")));
  // Index 0 is b by now, since a is gone.
  EXPECT_TRUE(subs()[0].enabled);  // b took over
  EXPECT_EQ(applies, 1);

  // A disabled one in front of the enabled one changes nothing that runs.
  ok(remove_subscription(state, proxy, parse_value(R"({"id":"c"})")));
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(remove_subscription(state, proxy, parse_value(R"({"id":"zz"})")),
            CommandResult(std::unexpected("item not found: zz")));
}

TEST_F(SubscriptionStore, ActivateAndMixModeQueueOnlyWhileTheCoreRuns) {
  {
    auto data = testing::in_memory_edit(state.store);
    data->subscriptions = {testing::url_subscription("a", true), testing::url_subscription("b", false),
                           testing::custom_subscription("c")};
  }
  // The answer is the list of subscriptions in stored order, so b is at index 1.
  const auto rows = ok(activate_subscription(state, proxy, parse_value(R"({"id":"b"})")));
  EXPECT_EQ(rows[1]["enabled"], true);
  EXPECT_EQ(applies, 0);  // no core runs
  proxy.running = true;
  // The core runs now, but b is already enabled, so there is nothing to rebuild.
  ok(activate_subscription(state, proxy, parse_value(R"({"id":"b"})")));  // already the one
  EXPECT_EQ(applies, 0);
  ok(activate_subscription(state, proxy, parse_value(R"({"id":"c"})")));  // custom: nothing changes
  EXPECT_EQ(applies, 0);
  ok(set_mix_mode(state, proxy, parse_value(R"({"mix":true})")));
  // The counter is read only after this call, so the expected 1 covers switching mix mode on and
  // activating a together.
  ok(activate_subscription(state, proxy, parse_value(R"({"id":"a"})")));
  EXPECT_EQ(applies, 1);
  // Leaving mix mode must end with a single enabled subscription, here a, the first in the list,
  // and this change is applied as well.
  const auto settings = ok(set_mix_mode(state, proxy, parse_value(R"({"mix":false})")));
  EXPECT_EQ(settings["mix_mode"], false);
  EXPECT_TRUE(subs()[0].enabled);
  EXPECT_FALSE(subs()[1].enabled);
  EXPECT_EQ(applies, 2);
}

TEST_F(SubscriptionStore, CustomAddsAreDisabledAndRuntimeSourceNamesOnlyThem) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  const auto url_id = add_url("/sub");
  const auto config = dir.write("cfg.json", R"({"outbounds":[{"type":"direct"}],"inbounds":[{"type":"mixed"}]})");
  // Blank content counts as not given, so the config is read from path.
  const auto added = ok(add_subscription_custom(
      state, parse_value(R"({"name":null,"content":"  ","path":")" + config.string() + "\"}")));
  EXPECT_EQ(added["subscription"]["enabled"], false);
  const auto id = added["subscription"]["id"].get<std::string>();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "config" / ("custom-" + id + ".json")));

  // This id exists but belongs to a url subscription; as a runtime source it is reported as not
  // found.
  EXPECT_EQ(set_runtime_source(state, proxy, parse_value(R"({"source":"singbox:)" + url_id + "\"}")),
            CommandResult(std::unexpected("item not found: " + url_id)));
  proxy.running = true;
  const auto settings = ok(set_runtime_source(state, proxy, parse_value(R"({"source":" singbox:)" + id + " \"}")));
  EXPECT_EQ(settings["runtime_source"], "singbox:" + id);
  EXPECT_EQ(proxy.calls().size(), 1u);  // restarted
  // A prefix without an id falls back to "generated" instead of failing.
  ok(set_runtime_source(state, proxy, parse_value(R"({"source":"singbox:   "})")));
  EXPECT_EQ(state.store.read()->settings.runtime_source, "generated");

  // Removing a custom subscription must also delete its config file, which would otherwise stay
  // behind without an owner.
  ok(remove_subscription(state, proxy, parse_value(R"({"id":")" + id + "\"}")));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config" / ("custom-" + id + ".json")));
}

TEST_F(SubscriptionStore, QueriesAnswerNullOrEmptyForWhatIsNotThere) {
  server.respond("/sub", {.status = 200, .body = std::string(k_two_nodes)});
  const auto id = add_url("/sub");
  EXPECT_EQ(ok(get_subscription(state, parse_value(R"({"id":")" + id + "\"}")))["url"], server.url("/sub"));
  EXPECT_EQ(ok(list_subscription_urls(state, parse_value("{}"))).size(), 1u);
  EXPECT_EQ(ok(list_subscription_nodes(state, parse_value(R"({"id":")" + id + "\"}"))).size(), 2u);
  // The command answers with a JSON string, which ok() has already decoded, so the text can be
  // compared directly.
  EXPECT_EQ(ok(get_subscription_raw_config(state, parse_value(R"({"id":")" + id + "\"}"))), std::string(k_two_nodes));
  EXPECT_TRUE(ok(get_subscription_core_support(state, parse_value(R"({"id":")" + id + "\"}"))).is_object());

  // A file holding only white space counts as no config, so the answer is null, the same as for an
  // unknown id. Core support and the single lookup treat an unknown id as an error instead.
  storage::write_subscription_file(dir.path(), id, "  \n");
  EXPECT_EQ(get_subscription_raw_config(state, parse_value(R"({"id":")" + id + "\"}")), CommandResult("null"));
  EXPECT_EQ(get_subscription_raw_config(state, parse_value(R"({"id":"x"})")), CommandResult("null"));
  EXPECT_EQ(list_subscription_nodes(state, parse_value(R"({"id":"x"})")), CommandResult("[]"));
  EXPECT_EQ(get_subscription_core_support(state, parse_value(R"({"id":"x"})")),
            CommandResult(std::unexpected("item not found: x")));
  EXPECT_EQ(get_subscription(state, parse_value(R"({"id":"x"})")), CommandResult(std::unexpected("item not found: x")));
}

TEST_F(SubscriptionStore, ReadImportFileTrimsAndCapsAtEightMebibytes) {
  // The limit is 8 * 1024 * 1024 = 8388608 bytes and is inclusive; one byte more is refused.
  const auto exact = dir.write("exact.txt", std::string(8'388'608, 'a'));
  const auto over = dir.write("over.txt", std::string(8'388'609, 'a'));
  auto read = read_import_file(state, parse_value(R"({"path":"  )" + exact.string() + "  \"}"));
  ASSERT_TRUE(read) << read.error();
  // The 2 extra bytes are the quotes of the JSON string; the letter a needs no escaping.
  EXPECT_EQ(read->size(), 8'388'608u + 2);
  EXPECT_EQ(read_import_file(state, parse_value(R"({"path":")" + over.string() + "\"}")),
            CommandResult(std::unexpected("file too large (max 8 MB)")));
  EXPECT_EQ(read_import_file(state, parse_value(R"({"path":" /no/such "})")),
            CommandResult(std::unexpected("file not found: /no/such")));
}

}  // namespace
}  // namespace brevanto::commands
