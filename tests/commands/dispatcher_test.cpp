#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "platform/desktop_shell.hpp"
#include "support/wait.hpp"

namespace brevanto::commands {
namespace {

std::promise<void>* g_release = nullptr;

CommandResult save_rule(AppState&, const json::Value&) { return R"("saved")"; }
CommandResult start_proxy(AppState&, const json::Value& args) {
  auto enable = optional_arg<bool>(args, "start_proxy", "enableSystemProxy");
  if (!enable) return std::unexpected(enable.error());
  return *enable ? (**enable ? "true" : "false") : "null";
}
CommandResult slow_command(AppState&, const json::Value&) {
  g_release->get_future().wait();
  return "null";
}
CommandResult thread_of_sync(AppHandle&, const json::Value&) {
  return std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
}
// Stands in for a fetch from a server that trickles: it waits, inside the
// blocking step every network command takes, until the test lets it go.
std::shared_future<void> g_server_done;
CommandResult trickling_fetch(AppState&, const json::Value&) {
  return run_blocking("fetch task: ", []() -> CommandResult {
    g_server_done.wait();
    return R"("fetched")";
  });
}
// The thread that a command's blocking step runs on.
CommandResult thread_of_blocking_step(AppState&, const json::Value& args) {
  return run_blocking("step task: ", [&] { return thread_of_sync(*global_app_handle(), args); });
}
CommandResult failing_command(AppState&, const json::Value&) { throw std::runtime_error("disk on fire"); }
CommandResult streaming_command(AppState&, const json::Value&, ResultChannel& on_result) {
  on_result.send("1");
  on_result.send("2");
  return R"({"done":true})";
}

// A kept answer, handed out as it is.
const SharedText g_kept = std::make_shared<const PieceText>(R"(["kept"])");
SharedTextResult kept_list(AppState&, const json::Value& args) {
  if (args.find("fail") != args.end()) return std::unexpected(std::string("no list"));
  return g_kept;
}

const CommandEntry k_table[] = {
    {"save_rule", RunMode::Async, save_rule},
    {"start_proxy", RunMode::Async, start_proxy},
    {"slow_command", RunMode::Async, slow_command},
    {"thread_of_sync", RunMode::Sync, thread_of_sync},
    {"failing_command", RunMode::Async, failing_command},
    {"trickling_fetch", RunMode::Network, trickling_fetch},
    {"streaming_command", RunMode::Async, streaming_command},
    {"kept_list_command", RunMode::Async, kept_list},
    {"set_mode", RunMode::Sync, thread_of_sync},  // shorter than any command name can be
    {"slow_edit_command", RunMode::Edit, slow_command},
    {"thread_of_edit", RunMode::Edit, thread_of_sync},
    {"blocking_step_of_edit", RunMode::Edit, thread_of_blocking_step},
    {"blocking_step_of_sync", RunMode::Sync, thread_of_blocking_step},
};

class RecordingChannel final : public ResultChannel {
 public:
  void send(std::string message) override { messages.push_back(std::move(message)); }
  void close() override { closed = true; }
  std::vector<std::string> messages;
  bool closed = false;
};

class Dispatch : public ::testing::Test {
 protected:
  void manage() { app.manage(std::make_unique<AppState>("/d", std::nullopt, StoreData{})); }

  // Dispatches and waits for the reply; nothing when the name was unmatched.
  std::optional<CommandResult> call(std::string name, std::string args = "{}", ChannelOpener opener = {}) {
    auto reply = std::make_shared<std::promise<CommandResult>>();
    auto got = reply->get_future();
    Call c{std::move(name), std::move(args), std::move(opener), [reply](CommandResult r) { reply->set_value(r); }};
    if (!dispatcher.dispatch(std::move(c))) return std::nullopt;
    return got.get();
  }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{2, 2}};
  AppHandle app{*shell, tasks};
  Dispatcher dispatcher{app, k_table};
};

TEST_F(Dispatch, MatchesTheWholeNameExactly) {
  manage();
  EXPECT_EQ(call("save_rule"), CommandResult(R"("saved")"));
  for (std::string name : {"Save_rule", "save_rule ", "save_rul", "set_mode", "save_rule_but_much_longer_than_any_name"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
  EXPECT_EQ(command_not_found("Save_rule"), "command Save_rule not found");
}

TEST_F(Dispatch, ReadsArgumentsBeforeTheBodyRuns) {
  manage();
  EXPECT_EQ(call("start_proxy", "{}"), CommandResult("null"));
  EXPECT_EQ(call("start_proxy", ""), CommandResult("null"));
  EXPECT_EQ(call("start_proxy", R"({"enableSystemProxy":null})"), CommandResult("null"));
  EXPECT_EQ(call("start_proxy", R"({"enableSystemProxy":true})"), CommandResult("true"));
  EXPECT_EQ(call("start_proxy", R"({"enableSystemProxy":"yes"})"),
            CommandResult(std::unexpected(
                "invalid args `enableSystemProxy` for command `start_proxy`: invalid type: string \"yes\", "
                "expected a boolean")));
  auto broken = call("start_proxy", "{");
  ASSERT_TRUE(broken && !broken->has_value());
  EXPECT_TRUE(broken->error().starts_with("invalid args for command `start_proxy`: ")) << broken->error();
}

TEST_F(Dispatch, StateCommandsFailUntilTheStateIsManaged) {
  EXPECT_EQ(call("save_rule"), CommandResult(std::unexpected(state_not_managed("save_rule"))));
  EXPECT_TRUE(call("thread_of_sync").value().has_value());  // needs no state
  manage();
  EXPECT_TRUE(call("save_rule").value().has_value());
}

TEST_F(Dispatch, SyncCommandsRunInOrderOffTheCallingThreadWhileASlowOneRuns) {
  manage();
  std::promise<void> release;
  g_release = &release;
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(dispatcher.dispatch({"slow_command", "{}", {}, [&](CommandResult) { slow_done = true; }}));

  // Each reply records its order and the thread it came from.
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> replies;
  constexpr int k_calls = 50;
  for (int i = 0; i < k_calls; ++i) {
    ASSERT_TRUE(dispatcher.dispatch({"thread_of_sync", "{}", {}, [&, i](CommandResult r) {
                                       std::lock_guard lock(mutex);
                                       replies.emplace_back(i, r.value_or("?"));
                                     }}));
  }
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return replies.size() == k_calls;
  }));
  EXPECT_FALSE(slow_done);
  const std::string caller = std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  for (int i = 0; i < k_calls; ++i) {
    EXPECT_EQ(replies[i].first, i);
    EXPECT_EQ(replies[i].second, replies[0].second) << "one serial thread";
  }
  EXPECT_NE(replies[0].second, caller);
  EXPECT_TRUE(dispatcher.knows("thread_of_sync"));
  EXPECT_FALSE(dispatcher.knows("set_mode"));

  release.set_value();
  EXPECT_TRUE(testing::wait_until([&] { return slow_done.load(); }));
  g_release = nullptr;

  // Once the runtime stops, a call still gets its one answer.
  tasks.shutdown(std::chrono::seconds(5));
  std::optional<CommandResult> late;
  ASSERT_TRUE(dispatcher.dispatch({"thread_of_sync", "{}", {}, [&](CommandResult r) { late = r; }}));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(*late, CommandResult(std::unexpected("command thread_of_sync failed: the program is shutting down")));
}

// Edits wait for their turn on a lane of their own: however many queue
// behind one that waits for the disk, the async threads stay free and a read
// is answered at once; the edits then run in the order called.
TEST_F(Dispatch, EditsQueueOnTheirLaneAndReadsAreAnsweredMeanwhile) {
  manage();
  std::promise<void> release;
  g_release = &release;
  std::atomic<bool> slow_done{false};
  ASSERT_TRUE(dispatcher.dispatch({"slow_edit_command", "{}", {}, [&](CommandResult) { slow_done = true; }}));
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> replies;
  constexpr int k_edits = 32;  // more than the async threads and the blocking pool together
  for (int i = 0; i < k_edits; ++i) {
    ASSERT_TRUE(dispatcher.dispatch({"thread_of_edit", "{}", {}, [&, i](CommandResult r) {
                                       std::lock_guard lock(mutex);
                                       replies.emplace_back(i, r.value_or("?"));
                                     }}));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(call("save_rule"), CommandResult(R"("saved")"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(replies.empty());
  }
  EXPECT_FALSE(slow_done);
  release.set_value();
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return replies.size() == k_edits;
  }));
  EXPECT_TRUE(slow_done);
  for (int i = 0; i < k_edits; ++i) {
    EXPECT_EQ(replies[i].first, i);
    EXPECT_EQ(replies[i].second, replies[0].second) << "one edit lane";
  }
  g_release = nullptr;
}

// So that run_blocking uses the test's runtime; cleared however the test ends.
struct GlobalApp {
  explicit GlobalApp(AppHandle& app) { set_global_app_handle(&app); }
  ~GlobalApp() { set_global_app_handle(nullptr); }
};

// An edit's batch takes the store's locks in whichever step first edits and
// releases them when the lane's turn ends: its blocking steps stay on the
// lane, or a lock would be released by a thread that never took it. Other
// commands still hand theirs to the pool.
TEST_F(Dispatch, AnEditsBlockingStepsRunOnTheLaneAndOthersOnThePool) {
  manage();
  GlobalApp global(app);
  const auto lane = call("thread_of_edit");
  ASSERT_TRUE(lane && *lane);
  EXPECT_EQ(call("blocking_step_of_edit"), lane);
  const auto serial = call("thread_of_sync");
  const auto pool = call("blocking_step_of_sync");
  ASSERT_TRUE(serial && *serial && pool && *pool);
  EXPECT_NE(**pool, **serial);
  EXPECT_NE(**pool, **lane);
}

TEST_F(Dispatch, NetworkWaitsHoldNeitherTheAsyncThreadsNorTheBlockingPool) {
  manage();
  GlobalApp global(app);
  std::promise<void> server_done;
  g_server_done = server_done.get_future().share();
  std::once_flag released;
  const auto release = [&] { std::call_once(released, [&] { server_done.set_value(); }); };
  // A failed assertion still lets the fetches end, so the runtime can stop.
  struct ReleaseOnExit {
    std::function<void()> release;
    ~ReleaseOnExit() { release(); }
  } release_on_exit{release};
  // More fetches than the runtime has async and blocking threads together.
  constexpr int k_fetches = 6;
  auto fetched = std::make_shared<std::atomic<int>>(0);  // outlives the test if it fails early
  for (int i = 0; i < k_fetches; ++i) {
    ASSERT_TRUE(dispatcher.dispatch({"trickling_fetch", "{}", {}, [fetched](CommandResult r) {
                                       if (r == CommandResult(R"("fetched")")) ++*fetched;
                                     }}));
  }
  // Other commands, and blocking work, still answer at once.
  auto saved = std::make_shared<std::promise<CommandResult>>();
  auto saved_answer = saved->get_future();
  ASSERT_TRUE(dispatcher.dispatch({"save_rule", "{}", {}, [saved](CommandResult r) { saved->set_value(r); }}));
  ASSERT_EQ(saved_answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(saved_answer.get(), CommandResult(R"("saved")"));
  auto pool_ran = std::make_shared<std::promise<void>>();
  auto pool_answer = pool_ran->get_future();
  ASSERT_TRUE(tasks.spawn_blocking([pool_ran] { pool_ran->set_value(); }));
  EXPECT_EQ(pool_answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(fetched->load(), 0);

  // The runtime's shutdown waits for a fetch still under way, like any task.
  EXPECT_FALSE(tasks.shutdown(std::chrono::milliseconds(100)));
  release();
  EXPECT_TRUE(testing::wait_until([&] { return fetched->load() == k_fetches; }));
  EXPECT_TRUE(tasks.shutdown(std::chrono::seconds(5)));
  std::optional<CommandResult> late;
  ASSERT_TRUE(dispatcher.dispatch({"trickling_fetch", "{}", {}, [&](CommandResult r) { late = r; }}));
  EXPECT_EQ(late, CommandResult(std::unexpected("command trickling_fetch failed: the program is shutting down")));
}

TEST_F(Dispatch, ACommandThatThrowsStillAnswers) {
  manage();
  EXPECT_EQ(call("failing_command"),
            CommandResult(std::unexpected("command failing_command failed: disk on fire")));
}

TEST_F(Dispatch, StreamingCommandsGetTheirChannelAndItEndsBeforeTheReply) {
  manage();
  auto channel = std::make_shared<RecordingChannel>();
  json::Value seen_ref;
  ChannelOpener opener = [&](const json::Value& ref) -> std::expected<std::shared_ptr<ResultChannel>, std::string> {
    seen_ref = ref;
    return channel;
  };
  EXPECT_EQ(call("streaming_command", R"({"onResult":{"socket":"s1","channel":4}})", opener),
            CommandResult(R"({"done":true})"));
  EXPECT_EQ(seen_ref.dump(), R"({"channel":4,"socket":"s1"})");
  EXPECT_EQ(channel->messages, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(channel->closed);

  EXPECT_EQ(call("streaming_command", "{}", opener),
            CommandResult(std::unexpected("command streaming_command missing required key onResult")));
  ChannelOpener refusing = [](const json::Value&) -> std::expected<std::shared_ptr<ResultChannel>, std::string> {
    return std::unexpected(std::string("unknown socket"));
  };
  EXPECT_EQ(call("streaming_command", R"({"onResult":{}})", refusing),
            CommandResult(std::unexpected("invalid args `onResult` for command `streaming_command`: unknown socket")));
}

TEST(CommandTable, NamesAreUniqueAndWithinTheMatchedLengths) {
  std::set<std::string_view> seen;
  for (auto t : {command_table(), test_command_table()}) {
    for (const auto& entry : t) {
      EXPECT_TRUE(seen.insert(entry.name).second) << entry.name;
      EXPECT_GE(entry.name.size(), 9u) << entry.name;
      EXPECT_LE(entry.name.size(), 29u) << entry.name;
    }
  }
}

}  // namespace
}  // namespace brevanto::commands

namespace brevanto::commands {
namespace {

// A shared answer reaches a caller that takes one as the kept text itself,
// and any other caller as a copy; its failure is an error reply either way.
TEST_F(Dispatch, ASharedAnswerGoesOutAsTheKeptTextOrAsACopy) {
  manage();
  EXPECT_EQ(call("kept_list_command"), CommandResult(R"(["kept"])"));
  EXPECT_EQ(call("kept_list_command", R"({"fail":true})"), CommandResult(std::unexpected("no list")));

  for (const std::string args : {"{}", R"({"fail":true})"}) {
    std::promise<SharedText> shared;
    std::promise<CommandResult> copied;
    Call c{"kept_list_command", args, {}, [&](CommandResult r) { copied.set_value(std::move(r)); }};
    c.reply_shared = [&](SharedText text) { shared.set_value(std::move(text)); };
    ASSERT_TRUE(dispatcher.dispatch(std::move(c)));
    if (args == "{}") {
      EXPECT_EQ(shared.get_future().get(), g_kept);  // the same text, not a copy of it
    } else {
      EXPECT_EQ(copied.get_future().get(), CommandResult(std::unexpected("no list")));
    }
  }
}

}  // namespace
}  // namespace brevanto::commands
