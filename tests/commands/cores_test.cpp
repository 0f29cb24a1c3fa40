#include "commands/cores.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "commands/proxy.hpp"
#include "domain/settings_types.hpp"
#include "downloads/core_release.hpp"
#include "platform/system_proxy.hpp"
#include "runtime/core_locator.hpp"
#include "support/core_run.hpp"
#include "support/sample_store.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Gives a path relative to the resource folder, where shipped cores lie in a subfolder for the
// platform.
std::string shipped(std::string_view exe) {
  return "bin/" + std::string(runtime::shipped_platform_folder()) + "/" + std::string(exe);
}

// On failure this records the error text and returns a null value, so the calling test goes on to
// its own checks.
Json answer(const CommandResult& result) {
  EXPECT_TRUE(result) << result.error();
  return result ? Json::parse(*result) : Json();
}

// Counts the restarts the rule-apply worker asks for.
class CountingRestarts : public rules::RuleApplyRuntime, public rules::Sleeper {
 public:
  // Reports a core as running at all times, so a count of zero cannot come from this answer.
  bool is_core_running() override { return true; }
  std::expected<void, AppError> restart_for_rule_apply() override {
    ++restarts;
    return {};
  }
  std::expected<void, AppError> restart_after_error() override { return {}; }
  // Returns at once, so pauses the worker asks for cost the test no time.
  void sleep_for(std::chrono::milliseconds) override {}
  // Atomic, because worker threads add to it.
  std::atomic<int> restarts{0};
};

// A state whose rule-apply queue runs its worker on threads of the test.
class CoreCommands : public ::testing::Test {
 protected:
  CoreCommands() : state(data.path(), resources.path(), StoreData{.settings = default_app_settings()}) {
    state.hosts_file = data.write("hosts", "");
    rules::RuleApplyDeps deps;
    deps.runtime = counter;
    deps.sleeper = counter.get();
    // The threads are kept and not detached, so that settle can wait for them.
    deps.spawn = [this](std::function<void()> work) {
      std::lock_guard lock(workers_mutex);
      workers.emplace_back(std::move(work));
    };
    state.rule_apply_queue.attach(std::move(deps));
  }
  // Destroying a std::thread that was not joined ends the process, so the workers are joined here,
  // while the members they use still exist.
  ~CoreCommands() override { settle(); }

  // Restarts asked for so far, once every worker has ended.
  int applies() {
    settle();
    // The count is a running total and is not reset between calls: a test that expects one more
    // restart must compare with the previous number plus one.
    return counter->restarts;
  }
  void settle() {
    // The lock stays held during the joins. Work running on a worker must therefore not ask for
    // another spawn, which takes the same lock.
    std::lock_guard lock(workers_mutex);
    for (auto& t : workers) t.join();
    workers.clear();
  }

  // Starts the stand-in core as the running sing-box main core.
  void start_core() {
    testing::make_stand_in_bin(data.path());
    {
      // The edit ends with this block, before start_proxy needs the store. Ports are picked at run
      // time so as not to clash with programs already using a fixed one.
      auto store = testing::in_memory_edit(state.store);
      store->subscriptions.push_back(testing::url_subscription("s1"));
      store->nodes.push_back(testing::stored_node("s1", "first", "127.0.0.1", 1081));
      store->settings.mixed_port = testing::free_port();
      store->settings.api_port = testing::free_port();
    }
    *state.runtime.lock() = runtime::CoreRuntime(runtime::SystemProxyController(
        [file = data / "desktop-proxy"] { return platform::make_file_system_proxy(file); }));
    auto started = start_proxy(state, Json::object());
    ASSERT_TRUE(started) << started.error();
    ASSERT_TRUE(is_core_running(state));
  }

  testing::TempDir data;
  testing::TempDir resources;
  std::shared_ptr<CountingRestarts> counter = std::make_shared<CountingRestarts>();
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  // Declared last, so it is built after the folders and the counter it is given and destroyed
  // before them.
  AppState state;
};

TEST_F(CoreCommands, CoreInfoNamesWhereEachCoreComesFrom) {
  auto missing = answer(get_core_info(state, Json::object()));
  EXPECT_EQ(
      missing.dump(), Json::parse(R"({"kind":"singbox","name":"sing-box","installed":false,"version":null,"path":null,
              "platform":")" + downloads::host_release_platforms().singbox +
                                  R"(","latest_version":null,
              "update_available":false,"source":"missing","bundled_version":null,"factory_version":"v1.13.18",
              "verified":true})")
                          .dump());

  const auto shipped_xray = resources.write(shipped("xray"), "#!/bin/sh\n");
  resources.write(shipped("xray-version.txt"), "25.1.1\n");
  // The kind is trimmed and its case ignored, so " XRAY " finds the shipped xray. Its version file
  // holds "25.1.1" and a newline, and is answered as "v25.1.1".
  auto bundled = answer(get_core_info(state, {{"kind", " XRAY "}}));
  EXPECT_EQ(bundled["source"], "bundled");
  EXPECT_EQ(bundled["path"], shipped_xray.string());
  EXPECT_EQ(bundled["version"], "v25.1.1");
  EXPECT_EQ(bundled["bundled_version"], "v25.1.1");
  EXPECT_EQ(bundled["platform"], downloads::host_release_platforms().xray);
  EXPECT_EQ(bundled["factory_version"], "v26.3.27");

  data.write("bin/xray", "#!/bin/sh\n");
  // A copy in the data folder wins over the shipped one even when its version is unknown. The
  // version then stays null and is not borrowed from the shipped copy, which is still reported
  // beside it.
  auto no_version = answer(get_core_info(state, {{"kind", "xray"}}));
  EXPECT_EQ(no_version["source"], "downloaded");
  EXPECT_EQ(no_version["version"], nullptr);
  EXPECT_EQ(no_version["bundled_version"], "v25.1.1");
  data.write("bin/xray-version.txt", " v25.2.0 ");
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "xray"}}))["version"], "v25.2.0");
  // An unchecked download's mark counts only for the version it names.
  data.write("bin/xray.unverified", "v25.2.0");
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "xray"}}))["verified"], false);
  data.write("bin/xray.unverified", "v25.1.0");
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "xray"}}))["verified"], true);

  // An unknown kind is no error: like null, it means singbox.
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "foo"}}))["kind"], "singbox");
  EXPECT_EQ(answer(get_core_info(state, {{"kind", nullptr}}))["kind"], "singbox");
}

TEST_F(CoreCommands, CoreInfoAsksACorePutIntoBinByHandForItsVersion) {
  // No download recorded these copies: only the cores themselves can tell.
  testing::make_stand_in_bin(data.path());
  for (const auto& [kind, version] : {std::pair{"singbox", "v1.11.0"}, {"xray", "v25.1.1"}, {"mihomo", "v1.19.0"}}) {
    SCOPED_TRACE(kind);
    const auto info = answer(get_core_info(state, {{"kind", kind}}));
    EXPECT_EQ(info["source"], "downloaded");
    EXPECT_EQ(info["version"], version);
  }
  // A recorded version still wins, and a copy that gives none has none.
  data.write("bin/xray-version.txt", "v25.2.0");
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "xray"}}))["version"], "v25.2.0");
  fs::remove(data / "bin" / "mihomo");
  data.write("bin/mihomo", "#!/bin/sh\nexit 3\n");
  // Without the execute permission the script could not start at all, and the missing version
  // would not come from its exit code 3.
  fs::permissions(data / "bin" / "mihomo", fs::perms::owner_all);
  EXPECT_EQ(answer(get_core_info(state, {{"kind", "mihomo"}}))["version"], nullptr);
}

TEST_F(CoreCommands, SetCoreTypeStoresTheKindAndTurnsSidecarsOffBesideAnotherCore) {
  struct Case {
    std::string kind;
    std::string stored;
    bool multi_after;
  };
  const Case cases[] = {
      {"xray", "xray", false}, {"singbox", "singbox", true}, {" MIHOMO ", "mihomo", false}, {"foo", "singbox", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Set again for each case, because the case before may have turned it off.
    testing::in_memory_edit(state.store)->settings.multi_core_enabled = true;
    auto settings = answer(set_core_type(state, {{"kind", c.kind}}));
    EXPECT_EQ(settings["core_type"], c.stored);
    EXPECT_EQ(settings["multi_core_enabled"], c.multi_after);
    // Reads the file back, so the kind is known to be on disk and not just in the reply.
    const auto saved = Json::parse(testing::read_file(state.store_path));
    EXPECT_EQ(saved["settings"]["core_type"], c.stored);
  }
  EXPECT_EQ(applies(), 0);  // no core runs: nothing to restart
  EXPECT_EQ(set_core_type(state, Json::object()).error(), "command set_core_type missing required key kind");

  // A store that cannot be written fails as storage and queues nothing.
  fs::remove(state.store_path);
  // A folder with something in it now stands at the store's path, so the file can be neither
  // opened for writing nor replaced by a rename.
  fs::create_directories(state.store_path / "blocked");
  auto failed = set_core_type(state, {{"kind", "xray"}});
  ASSERT_FALSE(failed);
  // The last case of the table, "foo", was stored as singbox. The failed change to xray must not
  // show in memory either.
  EXPECT_EQ(state.store.read()->settings.core_type, "singbox");  // the last saved kind stays
  EXPECT_EQ(applies(), 0);
}

TEST_F(CoreCommands, ResetRemovesTheInstalledCopyAndRestartsOnlyTheRunningMainCore) {
  // Neither folder holds a core yet. With no shipped copy to go back to, the reset is refused.
  EXPECT_EQ(reset_core_to_bundled(state, {{"kind", "xray"}}).error(),
            "core error: no bundled Xray in this installation");

  // These shipped copies allow the resets below, while start_core puts the installed ones in
  // place.
  resources.write(shipped("sing-box"), "#!/bin/sh\n");
  resources.write(shipped("mihomo"), "#!/bin/sh\n");
  start_core();
  data.write("bin/mihomo-version.txt", "v1.19.2");

  EXPECT_EQ(reset_core_to_bundled(state, {{"kind", "mihomo"}}), CommandResult("null"));
  EXPECT_FALSE(fs::exists(data / "bin/mihomo"));
  EXPECT_FALSE(fs::exists(data / "bin/mihomo-version.txt"));
  EXPECT_EQ(applies(), 0);  // mihomo is not the running core

  // Null means singbox, the core that is running, so this reset asks for a restart where the one
  // for mihomo did not.
  EXPECT_EQ(reset_core_to_bundled(state, {{"kind", nullptr}}), CommandResult("null"));
  EXPECT_FALSE(fs::exists(data / "bin/sing-box"));
  EXPECT_EQ(applies(), 1);

  // Switching the kind of the running core asks for one restart as well.
  ASSERT_TRUE(set_core_type(state, {{"kind", "mihomo"}}));
  EXPECT_EQ(applies(), 2);
  shutdown_cleanup(state);
}

TEST_F(CoreCommands, GeodataWithoutForceOnlyReportsAndTheProxyIsTheRunningCore) {
  data.write("mihomo/Country.mmdb", "db");
  auto status = answer(refresh_geodata(state, {{"force", nullptr}, {"kind", "MiHoMo"}}));
  EXPECT_EQ(status["geoip"]["present"], true);
  // The file written above holds "db", hence two bytes.
  EXPECT_EQ(status["geoip"]["bytes"], 2);
  EXPECT_EQ(status["geosite"]["present"], false);
  EXPECT_EQ(answer(refresh_geodata(state, Json::object()))["geoip"]["present"], false);  // Xray's bin folder
  // Asking for the status must not create the folder it looks in.
  EXPECT_FALSE(fs::exists(data / "bin"));

  start_core();
  EXPECT_EQ(download_proxy(state), "http://127.0.0.1:" + std::to_string(read_mixed_port(state)));
  shutdown_cleanup(state);
}

// With the release host out of reach the lookups answer the pinned release.
TEST_F(CoreCommands, LookupsFallBackToThePinnedReleaseWhenTheHostIsUnreachable) {
  ::setenv("BREVANTO_RELEASE_HOST", "http://127.0.0.1:1", 1);
  // The variable holds for the whole process, so both lookups run before it is cleared and their
  // results are checked afterwards.
  auto latest = answer(fetch_core_latest(state, {{"kind", "mihomo"}}));
  auto update = answer(check_core_update(state, {{"kind", nullptr}, {"localVersion", "v1.13.0"}}));
  ::unsetenv("BREVANTO_RELEASE_HOST");
  EXPECT_EQ(latest["version"], "v1.19.30");
  EXPECT_EQ(latest["size"], 0);
  EXPECT_EQ(latest["download_url"], "http://127.0.0.1:1/MetaCubeX/mihomo/releases/download/v1.19.30/" +
                                        latest["asset_name"].get<std::string>());
  EXPECT_EQ(update["latest_version"], "v1.13.18");
  // v1.13.0 is older than the pinned v1.13.18, so an update is offered even without an answer from
  // the host.
  EXPECT_EQ(update["update_available"], true);
  EXPECT_TRUE(check_core_update(state, {{"includePrerelease", "yes"}})
                  .error()
                  .starts_with("invalid args `includePrerelease` for command `check_core_update`: "));
}

}  // namespace
}  // namespace brevanto::commands
