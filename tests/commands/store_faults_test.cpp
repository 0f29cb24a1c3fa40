// Store commands on a failing disk: each command is run with one write,
// flush, rename or folder flush failing. A command that fails leaves memory,
// store.json and the next answer as they were, and its retry (the disk well
// again) works as a first try would.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "base/file_io.hpp"
#include "commands/config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/dns.hpp"
#include "commands/nodes.hpp"
#include "commands/pools.hpp"
#include "commands/proxy.hpp"
#include "commands/rules.hpp"
#include "commands/subscription.hpp"
#include "app/runtime_status.hpp"
#include "controller/client.hpp"
#include "domain/node_id.hpp"
#include "platform/desktop_shell.hpp"
#include "platform/system_proxy.hpp"
#include "rules/rule_export.hpp"
#include "storage/store_file.hpp"
#include "storage/store_persist.hpp"
#include "storage/subscription_files.hpp"
#include "support/core_run.hpp"
#include "support/json_read.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;
namespace faults = file_faults;

constexpr std::string_view k_links = "trojan://pw@a.example:443#A\ntrojan://pw@b.example:443#B\n";

StoreData fixture() {
  return StoreData{.schema_version = k_store_schema_version,
                   .subscriptions = {testing::url_subscription("s")},
                   .nodes = {testing::stored_node("s", "JP Tokyo", "jp.example")},
                   .rule_sets = {RuleSet{.id = "a", .name = "A", .strategy = RuleSetStrategy::Smart}}};
}

class Program {
 public:
  explicit Program(const std::filesystem::path& dir) {
    app.manage(std::make_unique<AppState>(dir, std::nullopt, fixture()));
    auto saved = storage::persist_store(*state().store.read(), state().store_path);
    EXPECT_TRUE(saved.has_value());
  }
  AppState& state() { return *app.state(); }
  std::string node_id() { return state().store.read()->nodes.at(0).node.id; }
  std::string memory() { return *storage::store_file_text(*state().store.read()); }
  std::string file() { return testing::read_file(state().store_path); }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};
};

struct Row {
  const char* name;
  std::function<CommandResult(Program&)> run;
  // The store after one successful run, and the answer that run gave.
  std::function<void(Program&, const std::string&)> check;
};

const Row k_rows[] = {
    {"toggle_favorite_node",
     [](Program& p) { return toggle_favorite_node(p.state(), json::Value{{"id", p.node_id()}}); },
     [](Program& p, const std::string& answer) {
       EXPECT_EQ(answer, "true");
       EXPECT_EQ(p.state().store.read()->favorite_nodes.count(p.node_id()), 1u);
     }},
    {"rename_node",
     [](Program& p) { return rename_node(p.state(), json::Value{{"id", p.node_id()}, {"name", "Renamed"}}); },
     [](Program& p, const std::string&) { EXPECT_EQ(p.state().store.read()->nodes.at(0).node.name, "Renamed"); }},
    {"update_settings", [](Program& p) { return update_settings(p.state(), parse_value(R"({"locale":"en"})")); },
     [](Program& p, const std::string&) { EXPECT_EQ(p.state().store.read()->settings.locale, "en"); }},
    {"create_rule_set", [](Program& p) { return create_rule_set(p.state(), parse_value(R"({"name":"Office"})")); },
     [](Program& p, const std::string&) {
       const auto store = p.state().store.read();
       EXPECT_EQ(std::count_if(store->rule_sets.begin(), store->rule_sets.end(),
                               [](const RuleSet& s) { return s.name == "Office"; }),
                 1);
     }},
    {"add_subscription_text",
     [](Program& p) {
       return add_subscription_text(p.state(), json::Value{{"name", "Pasted"}, {"content", std::string(k_links)}});
     },
     [](Program& p, const std::string&) {
       const auto store = p.state().store.read();
       ASSERT_EQ(store->subscriptions.size(), 2u);
       EXPECT_EQ(store->subscriptions[1].name, "Pasted");
       EXPECT_EQ(store->nodes.size(), 3u);
     }},
    {"update_dns_settings",
     [](Program& p) {
       return update_dns_settings(p.state(), parse_value(R"({"settings":{"remote_dns":["https://r.example/q"]}})"));
     },
     [](Program& p, const std::string&) {
       EXPECT_EQ(p.state().store.read()->dns.remote_dns, std::vector<std::string>{"https://r.example/q"});
     }},
    {"save_rule",
     [](Program& p) {
       return save_rule(p.app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"a.example",
                                                "target":"proxy"}})"));
     },
     [](Program& p, const std::string&) {
       const auto store = p.state().store.read();
       ASSERT_EQ(store->rule_sets.at(0).rules.size(), 1u);
       const auto exported = testing::read_file(rules::rule_set_file_path(p.state().data_dir, "a"));
       EXPECT_NE(exported.find("a.example"), std::string::npos) << exported;
     }},
};

struct Fault {
  const char* name;
  faults::Op op;
};
constexpr Fault k_faults[] = {{"write", faults::Op::Write},
                              {"fsync", faults::Op::Fsync},
                              {"rename", faults::Op::Rename},
                              {"folder fsync", faults::Op::FolderFsync}};

class StoreFaults : public ::testing::Test {
 protected:
  ~StoreFaults() override { faults::reset(); }
};

TEST_F(StoreFaults, AFailedCommandChangesNothingAndItsRetryIsAFirstTry) {
  for (const auto& row : k_rows) {
    for (const auto& fault : k_faults) {
      SCOPED_TRACE(std::string(row.name) + " with a failing " + fault.name);
      testing::TempDir dir;
      Program p(dir.path());
      const auto memory_before = p.memory();
      const auto file_before = p.file();
      ASSERT_EQ(memory_before, file_before);

      faults::reset();
      faults::fail_nth(fault.op, 1, ENOSPC);
      const auto failed = row.run(p);
      faults::reset();
      ASSERT_FALSE(failed.has_value()) << *failed;
      EXPECT_NE(failed.error().find("No space left on device"), std::string::npos) << failed.error();
      EXPECT_EQ(p.memory(), memory_before);
      EXPECT_EQ(p.file(), file_before);

      const auto retried = row.run(p);
      ASSERT_TRUE(retried.has_value()) << retried.error();
      row.check(p, *retried);
      EXPECT_EQ(p.memory(), p.file());
    }
  }
}

// A fetched subscription's raw text is the command's promise as much as its
// nodes: the command fails when the text cannot be kept.
TEST_F(StoreFaults, ASubscriptionWhoseTextCannotBeKeptIsNotAdded) {
  testing::TempDir dir;
  Program p(dir.path());
  const auto before = p.memory();
  // The text's folder is taken by a file: its write fails, the store's would not.
  dir.write("subscriptions", "in the way");
  const auto failed =
      add_subscription_text(p.state(), json::Value{{"name", "Pasted"}, {"content", std::string(k_links)}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(p.memory(), before);
  EXPECT_EQ(p.file(), before);
}

// The text is written beside its file while it is parsed: a paste that is
// refused, or whose store save fails, leaves no file of it behind.
TEST_F(StoreFaults, ARefusedPasteLeavesNoTextBehind) {
  testing::TempDir dir;
  Program p(dir.path());
  const auto texts = [&] {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(p.state().data_dir / "subscriptions", missing))
      names.push_back(entry.path().filename().string());
    return names;
  };
  const auto paste = [&](std::string_view content) {
    return add_subscription_text(p.state(), json::Value{{"name", "Pasted"}, {"content", std::string(content)}});
  };
  EXPECT_FALSE(paste("no link in here\n").has_value());
  EXPECT_EQ(texts(), std::vector<std::string>{});
  // The text's own write and flush pass; the store's write fails.
  faults::fail_nth(faults::Op::Write, 2, ENOSPC);
  EXPECT_FALSE(paste(k_links).has_value());
  faults::reset();
  EXPECT_EQ(texts(), std::vector<std::string>{});
  const auto added = paste(k_links);
  ASSERT_TRUE(added.has_value()) << added.error();
  const auto text_path =
      storage::subscription_file_path(p.state().data_dir, p.state().store.read()->subscriptions[1].id);
  EXPECT_EQ(texts(), std::vector<std::string>{text_path.filename().string()});
  EXPECT_EQ(testing::read_file(text_path), k_links.substr(0, k_links.size() - 1));
}

// A custom configuration whose subscription cannot be saved leaves no file
// behind, and a refreshed one's file goes back to what it held.
TEST_F(StoreFaults, ACustomConfigurationsFileGoesWithAFailedSave) {
  testing::TempDir dir;
  Program p(dir.path());
  const auto before = p.memory();
  const auto add = [&](std::string_view outbound) {
    return add_subscription_custom(
        p.state(), json::Value{{"name", "Own"},
                               {"content", fmt::format(R"({{"outbounds":[{{"type":"{}"}}],"inbounds":[{{"type":"mixed"}}]}})", outbound)},
                               {"path", nullptr}});
  };
  const auto config_files = [&] {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(p.state().data_dir / "config", missing))
      if (entry.path().filename().string().starts_with("custom-")) names.push_back(entry.path().filename().string());
    return names;
  };
  // The configuration's write is the first, the store's the second.
  faults::fail_nth(faults::Op::Rename, 2, EIO);
  const auto failed = add("direct");
  faults::reset();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("Input/output error"), std::string::npos) << failed.error();
  EXPECT_EQ(p.memory(), before);
  EXPECT_EQ(p.file(), before);
  EXPECT_TRUE(config_files().empty());

  const auto added = add("direct");
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(config_files().size(), 1u);
  const auto path = p.state().data_dir / "config" / config_files().front();
  const auto id = p.state().store.read()->subscriptions.back().id;
  const auto kept = testing::read_file(path);
  const auto saved = p.memory();
  faults::fail_nth(faults::Op::Rename, 2, EIO);
  EXPECT_FALSE(update_subscription(p.state(), json::Value{{"id", id},
                                                          {"name", nullptr},
                                                          {"kind", "custom"},
                                                          {"url", nullptr},
                                                          {"path", nullptr},
                                                          {"content", R"({"outbounds":[{"type":"block"}],"inbounds":[{"type":"mixed"}]})"},
                                                          {"uri", nullptr},
                                                          {"node", nullptr},
                                                          {"viaProxy", nullptr},
                                                          {"autoUpdate", nullptr},
                                                          {"autoUpdateIntervalMin", nullptr},
                                                          {"userAgent", nullptr}}));
  faults::reset();
  EXPECT_EQ(testing::read_file(path), kept);
  EXPECT_EQ(p.memory(), saved);
  EXPECT_EQ(p.file(), saved);
}

// A rule set whose export file cannot be written keeps its rules as they were.
TEST_F(StoreFaults, ARuleWhoseExportCannotBeWrittenIsNotSaved) {
  testing::TempDir dir;
  Program p(dir.path());
  const auto before = p.memory();
  std::filesystem::create_directories(rules::rule_set_file_path(p.state().data_dir, "a"));
  const auto failed = save_rule(p.app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain",
                                                     "payload":"a.example","target":"proxy"}})"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().find("a.list"), std::string::npos) << failed.error();
  EXPECT_EQ(p.memory(), before);
  EXPECT_EQ(p.file(), before);
}

// When the store's save fails after the export was written, the export
// goes back to what it held.
TEST_F(StoreFaults, AnExportIsPutBackWhenTheStoreCannotBeSaved) {
  testing::TempDir dir;
  Program p(dir.path());
  ASSERT_TRUE(save_rule(p.app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain","payload":"first.example",
                                              "target":"proxy"}})")));
  const auto path = rules::rule_set_file_path(p.state().data_dir, "a");
  const auto exported = testing::read_file(path);
  // The export's write is the first, the store's the second.
  faults::fail_nth(faults::Op::Rename, 2, EIO);
  EXPECT_FALSE(save_rule(p.app, parse_value(R"({"input":{"set_id":"a","rule_type":"domain",
                                                "payload":"second.example","target":"proxy"}})")));
  faults::reset();
  EXPECT_EQ(testing::read_file(path), exported);
  EXPECT_EQ(p.memory(), p.file());
}

// Renames queued behind another edit are carried by one save: each is
// answered after it, and when it fails none of them is kept.
std::shared_future<void> g_lane_released;
std::promise<void>* g_lane_held = nullptr;
CommandResult hold_the_lane(AppState&, const json::Value&) {
  g_lane_held->set_value();
  g_lane_released.wait();
  return "null";
}

// Runs `calls` (name, arguments) queued behind an edit that holds the lane,
// with `arm` run just before the lane is let go; their answers, in order.
// The table must hold "hold_the_lane".
std::vector<CommandResult> run_queued_together(Dispatcher& dispatcher,
                                               const std::vector<std::pair<std::string, std::string>>& calls,
                                               const std::function<void()>& arm) {
  std::promise<void> release;
  g_lane_released = release.get_future().share();
  std::promise<void> held;
  g_lane_held = &held;
  std::vector<std::promise<CommandResult>> replies(calls.size() + 1);
  const auto send = [&](std::string name, std::string args, std::size_t i) {
    EXPECT_TRUE(dispatcher.dispatch(
        {std::move(name), std::move(args), {}, [&replies, i](CommandResult r) { replies[i].set_value(std::move(r)); }}));
  };
  send("hold_the_lane", "{}", 0);
  held.get_future().wait();  // the edits after it queue behind it
  for (std::size_t i = 0; i < calls.size(); ++i) send(calls[i].first, calls[i].second, i + 1);
  arm();
  release.set_value();
  EXPECT_TRUE(replies[0].get_future().get());
  std::vector<CommandResult> answers;
  for (std::size_t i = 1; i < replies.size(); ++i) answers.push_back(replies[i].get_future().get());
  return answers;
}

const CommandEntry k_batch_table[] = {
    {"hold_the_lane", RunMode::Edit, hold_the_lane},
    {"rename_node", RunMode::Edit, rename_node},
    {"toggle_favorite_node", RunMode::Edit, toggle_favorite_node},
};

TEST_F(StoreFaults, EditsQueuedTogetherShareOneSaveAndAFailedOneKeepsNone) {
  testing::TempDir dir;
  Program p(dir.path());
  Dispatcher dispatcher(p.app, k_batch_table);
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "the save fails" : "the save works");
    const auto before = p.memory();
    const auto answers = run_queued_together(
        dispatcher,
        {{"rename_node", json::Value{{"id", p.node_id()}, {"name", "Renamed"}}.dump()},
         {"toggle_favorite_node", json::Value{{"id", p.node_id()}}.dump()}},
        [&] {
          faults::reset();
          if (failing) faults::fail_nth(faults::Op::Rename, 1, ENOSPC);
        });
    const auto& renamed = answers[0];
    const auto& starred = answers[1];
    if (failing) {
      ASSERT_FALSE(renamed);
      ASSERT_FALSE(starred);
      EXPECT_NE(renamed.error().find("No space left on device"), std::string::npos) << renamed.error();
      EXPECT_EQ(starred.error(), renamed.error());
      EXPECT_EQ(p.memory(), before);
      EXPECT_EQ(p.file(), before);
    } else {
      ASSERT_TRUE(renamed) << renamed.error();
      ASSERT_TRUE(starred) << starred.error();
      EXPECT_EQ(*starred, "true");
      EXPECT_EQ(p.state().store.read()->nodes.at(0).node.name, "Renamed");
      EXPECT_EQ(p.memory(), p.file());
    }
    faults::reset();
  }
}

// Every kind of edit queued behind another shares one save: a settings
// patch, a DNS change, a new pool, a rule (whose export file is written with
// it), a rename and a subscription's removal (whose files go after it). Each
// is answered after that save; when it fails none is kept, the export is put
// back and the removed subscription's file stays; when it works the store
// moved by one version and what follows each edit has happened.
const CommandEntry k_every_kind_table[] = {
    {"hold_the_lane", RunMode::Edit, hold_the_lane},
    {"update_settings", RunMode::Edit, update_settings},
    {"update_dns_settings", RunMode::Edit, update_dns_settings},
    {"create_pool", RunMode::Edit, create_pool},
    {"save_rule", RunMode::Edit, save_rule},
    {"rename_node", RunMode::Edit, rename_node},
    {"remove_subscription", RunMode::Edit, remove_subscription_command},
};

TEST_F(StoreFaults, EveryEditKindQueuedTogetherSharesOneSave) {
  testing::TempDir dir;
  Program p(dir.path());
  ASSERT_TRUE(mutate_store(p.state(), [](StoreData& d) -> std::expected<void, AppError> {
    d.subscriptions.push_back(testing::url_subscription("t"));
    return {};
  }));
  ASSERT_TRUE(storage::write_subscription_file(p.state().data_dir, "t", "trojan://pw@t.example:443#T"));
  const auto kept_text = storage::subscription_file_path(p.state().data_dir, "t");
  const auto exported = rules::rule_set_file_path(p.state().data_dir, "a");
  Dispatcher dispatcher(p.app, k_every_kind_table);
  const auto dns = parse_value(get_dns_settings(p.state(), json::Value::object()).value());
  for (const bool failing : {true, false}) {
    SCOPED_TRACE(failing ? "the save fails" : "the save works");
    const auto before = p.memory();
    const auto revision = p.state().store.read().revision();
    const bool had_export = std::filesystem::exists(exported);
    const std::vector<std::pair<std::string, std::string>> calls = {
        {"update_settings", R"({"locale":"en"})"},
        {"update_dns_settings", json::Value{{"settings", dns}, {"apply", false}}.dump()},
        {"create_pool", R"({"name":"Pool","mode":{"mode":"keyword","include":["JP"]}})"},
        {"save_rule", R"({"input":{"set_id":"a","rule_type":"domain","payload":"batched.example","target":"proxy"}})"},
        {"rename_node", json::Value{{"id", p.node_id()}, {"name", "Renamed"}}.dump()},
        {"remove_subscription", R"({"id":"t"})"},
    };
    const auto answers = run_queued_together(dispatcher, calls, [&] {
      faults::reset();
      // The rule's export is written within its edit; the store's save comes next.
      if (failing) faults::fail_nth(faults::Op::Rename, 2, ENOSPC);
    });
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].first);
      if (failing) {
        ASSERT_FALSE(answers[i]);
        EXPECT_NE(answers[i].error().find("No space left on device"), std::string::npos) << answers[i].error();
      } else {
        EXPECT_TRUE(answers[i]) << answers[i].error();
      }
    }
    faults::reset();
    if (failing) {
      EXPECT_EQ(p.memory(), before);
      EXPECT_EQ(p.file(), before);
      EXPECT_EQ(p.state().store.read().revision(), revision);
      EXPECT_EQ(std::filesystem::exists(exported), had_export) << "the export is put back";
      EXPECT_TRUE(std::filesystem::exists(kept_text)) << "a subscription not removed keeps its file";
    } else {
      EXPECT_EQ(p.state().store.read().revision(), revision + 1) << "one version, one save";
      EXPECT_EQ(p.memory(), p.file());
      const auto store = p.state().store.read();
      EXPECT_EQ(store->settings.locale, "en");
      EXPECT_EQ(store->pools.size(), 1u);
      EXPECT_EQ(store->nodes.at(0).node.name, "Renamed");
      EXPECT_EQ(store->subscriptions.size(), 1u);
      EXPECT_NE(testing::read_file(exported).find("batched.example"), std::string::npos);
      EXPECT_FALSE(std::filesystem::exists(kept_text)) << "the removed subscription's file goes after the save";
    }
  }
}

// The core transitions are edits too, with the running core and the desktop
// proxy among what they change. Each is run with the Nth rename failing, for
// every N its successful run reaches: whatever fails, memory and
// store.json agree, the status says what runs, the desktop proxy is ours
// exactly when the runtime says so, and a running core's selector names the
// stored node. A transition that fails leaves all of it as it found it.
class CoreProgram {
 public:
  explicit CoreProgram(const std::filesystem::path& dir) : dir_(dir) {
    testing::make_stand_in_bin(dir);
    StoreData data{.schema_version = k_store_schema_version, .settings = default_app_settings()};
    data.subscriptions.push_back(testing::url_subscription("s"));
    data.nodes.push_back(testing::stored_node("s", "first", "127.0.0.1", 1081));
    data.nodes.push_back(testing::stored_node("s", "second", "127.0.0.1", 1082));
    data.settings.mixed_port = testing::free_port();
    data.settings.api_port = testing::free_port();
    data.settings.api_secret_enabled = true;
    app.manage(std::make_unique<AppState>(dir, std::nullopt, std::move(data)));
    state().hosts_file = dir / "hosts";
    std::ofstream(state().hosts_file).flush();
    *state().runtime.lock() = runtime::CoreRuntime(desktop_proxy());
    // The user's own proxy, switched off: a failed transition gives it back
    // as it was, hosts and bypass list too.
    std::ofstream(dir_ / "desktop-proxy") << "mode none\nhttp proxy.corp.example 3128\nbypass corp.example\n";
    EXPECT_TRUE(storage::persist_store(*state().store.read(), state().store_path));
  }
  ~CoreProgram() { shutdown_cleanup(state()); }

  AppState& state() { return *app.state(); }
  std::string memory() { return *storage::store_file_text(*state().store.read()); }
  std::string file() { return testing::read_file(state().store_path); }
  std::string node_id(std::size_t i) { return state().store.read()->nodes.at(i).node.id; }
  runtime::SystemProxyController desktop_proxy() {
    return runtime::SystemProxyController(
        [file = dir_ / "desktop-proxy"] { return platform::make_file_system_proxy(file); });
  }
  platform::ProxySetting desktop_setting() {
    return platform::make_file_system_proxy(dir_ / "desktop-proxy")->read().value_or(platform::ProxySetting{});
  }
  bool desktop_points_at_us() {
    auto setting = platform::make_file_system_proxy(dir_ / "desktop-proxy")->read();
    return setting && setting->enabled && setting->http.host == "127.0.0.1" &&
           setting->http.port == state().store.read()->settings.mixed_port;
  }
  // What the stand-in's "proxy" selector names, asked with the stored secret.
  std::optional<std::string> selected() {
    const auto store = state().store.read();
    auto client = controller::clash_api_client_new("127.0.0.1", store->settings.api_port,
                                                   store->settings.clash_api_secret.value_or(""));
    return controller::clash_api_proxy_now(client, "proxy", std::chrono::seconds(10)).value_or(std::nullopt);
  }

  // What a user can see of the program, the core included.
  struct Seen {
    std::string memory;
    bool running;
    bool desktop;
    platform::ProxySetting desktop_setting;
    std::optional<std::string> selected;
  };
  Seen seen() {
    const bool running = is_core_running(state());
    return {memory(), running, desktop_points_at_us(), desktop_setting(), running ? selected() : std::nullopt};
  }
  // Memory, the file, the status, the desktop and the core agree.
  void expect_agreement() {
    EXPECT_EQ(memory(), file());
    const bool running = is_core_running(state());
    EXPECT_EQ(current_proxy_status(state()).running, running);
    EXPECT_EQ(desktop_points_at_us(), state().runtime.lock()->system_proxy_set);
    const auto current = state().store.read()->settings.current_node_id;
    if (running && current) {
      EXPECT_EQ(selected(), node_outbound_tag(*current));
    }
  }

  std::unique_ptr<platform::DesktopShell> shell = platform::make_headless_shell();
  TaskRuntime tasks{{1, 1}};
  AppHandle app{*shell, tasks};

 private:
  std::filesystem::path dir_;
};

struct TransitionRow {
  const char* name;
  std::function<void(CoreProgram&)> prepare;
  std::function<CommandResult(CoreProgram&)> run;
  // A start keeps the system mode it asked for when the core then fails to
  // start (and saves it); a restart whose configuration cannot be written
  // leaves the core stopped, as the status then says.
  bool failed_core_keeps_store_change = false;
  bool failed_core_stays_stopped = false;
};

void start_core(CoreProgram& p) {
  const auto started = start_proxy(p.state(), json::Value::object());
  ASSERT_TRUE(started) << started.error();
}

const TransitionRow k_transition_rows[] = {
    {"start_proxy with the desktop proxy", [](CoreProgram&) {},
     [](CoreProgram& p) { return start_proxy(p.state(), parse_value(R"({"enableSystemProxy":true})")); },
     true},
    {"start_proxy with the desktop proxy while the core runs", start_core,
     [](CoreProgram& p) { return start_proxy(p.state(), parse_value(R"({"enableSystemProxy":true})")); }, true},
    {"restart_proxy", start_core, [](CoreProgram& p) { return restart_proxy(p.state(), json::Value::object()); },
     false, true},
    {"stop_proxy", start_core, [](CoreProgram& p) { return stop_proxy(p.state(), json::Value::object()); }},
    {"set_capture_mode system", start_core,
     [](CoreProgram& p) { return set_capture_mode(p.state(), parse_value(R"({"mode":"system"})")); }},
    {"set_tun_enabled", start_core,
     [](CoreProgram& p) { return set_tun_enabled(p.state(), parse_value(R"({"enabled":true})")); }},
    {"set_outbound_mode", start_core,
     [](CoreProgram& p) { return set_outbound_mode(p.state(), parse_value(R"({"mode":"global"})")); }},
    {"regenerate_api_secret", start_core,
     [](CoreProgram& p) { return regenerate_api_secret(p.state(), json::Value::object()); }},
    {"set_current_node", start_core,
     [](CoreProgram& p) { return set_current_node(p.state(), json::Value{{"nodeId", p.node_id(1)}}); }},
};

TEST_F(StoreFaults, ACoreTransitionThatCannotBeSavedIsTakenBack) {
  for (const auto& row : k_transition_rows) {
    // Every file the transitions write is renamed into place once: failing
    // each rename in turn reaches every save.
    for (const auto op : {faults::Op::Rename}) {
      // How many of `op` the transition's successful run makes.
      int reached = 0;
      {
        testing::TempDir dir;
        CoreProgram p(dir.path());
        row.prepare(p);
        faults::reset();
        faults::fail_nth(op, 1 << 20, ENOSPC);  // armed, so that calls are counted
        const auto done = row.run(p);
        reached = faults::calls(op);
        faults::reset();
        ASSERT_TRUE(done) << row.name << ": " << done.error();
        p.expect_agreement();
      }
      for (int nth = 1; nth <= reached; ++nth) {
        SCOPED_TRACE(fmt::format("{} with {} {} failing", row.name, op == faults::Op::Rename ? "rename" : "write", nth));
        testing::TempDir dir;
        CoreProgram p(dir.path());
        row.prepare(p);
        const auto before = p.seen();
        faults::reset();
        faults::fail_nth(op, nth, ENOSPC);
        const auto answer = row.run(p);
        faults::reset();
        p.expect_agreement();
        if (answer) continue;
        EXPECT_NE(answer.error().find("No space left on device"), std::string::npos) << answer.error();
        const auto after = p.seen();
        if (after.memory != before.memory) {
          // Only a start that failed in the core keeps (and has saved) its change.
          EXPECT_TRUE(row.failed_core_keeps_store_change);
          EXPECT_EQ(after.running, before.running);
          EXPECT_FALSE(after.desktop);
          continue;
        }
        EXPECT_EQ(p.file(), before.memory);
        EXPECT_EQ(after.desktop, before.desktop);
        EXPECT_TRUE(after.desktop_setting == before.desktop_setting) << "the desktop's setting as the command found it";
        if (!row.failed_core_stays_stopped || after.running) {
          EXPECT_EQ(after.running, before.running);
          EXPECT_EQ(after.selected, before.selected);
        }
      }
    }
  }
}

// The secret switched off and on again leaves none stored. A restart with
// any one rename failing must never run a secret nobody holds: memory, the
// file, the running document and the controller client agree, so the next
// node choice reaches the core; and a restart that succeeds stores the
// secret it runs with.
TEST_F(StoreFaults, ARestartWhoseSaveFailsRunsOnlyASecretTheStoreHolds) {
  const auto secret_turned_on_again = [](CoreProgram& p) {
    start_core(p);
    ASSERT_TRUE(update_settings(p.state(), parse_value(R"({"apiSecretEnabled":false})")));
    ASSERT_TRUE(restart_proxy(p.state(), json::Value::object()));
    ASSERT_TRUE(update_settings(p.state(), parse_value(R"({"apiSecretEnabled":true})")));
    ASSERT_FALSE(p.state().store.read()->settings.clash_api_secret);
  };
  const auto running_secret = [](const std::filesystem::path& dir) {
    const auto active = nlohmann::json::parse(testing::read_file(dir / "config" / "active.json"));
    return active["experimental"]["clash_api"].value("secret", std::string());
  };
  int reached = 0;
  {
    testing::TempDir dir;
    CoreProgram p(dir.path());
    secret_turned_on_again(p);
    faults::fail_nth(faults::Op::Rename, 1 << 20, EIO);  // armed, so that calls are counted
    ASSERT_TRUE(restart_proxy(p.state(), json::Value::object()));
    reached = faults::calls(faults::Op::Rename);
    faults::reset();
    const auto secret = p.state().store.read()->settings.clash_api_secret;
    ASSERT_TRUE(secret);
    EXPECT_EQ(running_secret(dir.path()), *secret);
    p.expect_agreement();
  }
  for (int nth = 1; nth <= reached; ++nth) {
    SCOPED_TRACE(fmt::format("rename {} failing", nth));
    testing::TempDir dir;
    CoreProgram p(dir.path());
    secret_turned_on_again(p);
    faults::fail_nth(faults::Op::Rename, nth, EIO);
    const auto restarted = restart_proxy(p.state(), json::Value::object());
    faults::reset();
    if (restarted) continue;
    EXPECT_NE(restarted.error().find("Input/output error"), std::string::npos) << restarted.error();
    EXPECT_EQ(p.memory(), p.file());
    if (!is_core_running(p.state())) continue;
    EXPECT_EQ(running_secret(dir.path()), p.state().store.read()->settings.clash_api_secret.value_or(""));
    const auto chosen = set_current_node(p.state(), json::Value{{"nodeId", p.node_id(1)}});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(p.selected(), node_outbound_tag(p.node_id(1)));
    p.expect_agreement();
  }
}

}  // namespace
}  // namespace brevanto::commands
