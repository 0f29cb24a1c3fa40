// What a headless start costs: the desktop libraries stay out of the process,
// a later start of the same user writes nothing but a backup of the store it
// found, and a store that the start does change is written once it serves,
// before any save of a command.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "json/parse.hpp"
#include "program_fixture.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

std::string maps_of(pid_t pid) { return testing::read_file("/proc/" + std::to_string(pid) + "/maps"); }

TEST_F(ProgramTest, AHeadlessRunMapsNoDesktopLibrariesAndASecondStartRewritesNothing) {
  // A run from the build folder writes its link handler under a name of its own.
  const auto handler = root / "share" / "applications" / "com.brevanto.proxy.build.desktop";
  const auto store = root / "data" / "data" / "store.json";
  const auto backup = root / "data" / "data" / "store.backup.json";
  struct stat first {};
  struct stat first_store {};
  struct stat first_backup {};
  {
    auto p = start();
    ASSERT_TRUE(p && attached.port != 0);
    const std::string maps = maps_of(p->pid());
    ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "maps unreadable";
    for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator",
                                "libbrevanto-gtk"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in a headless run";
    }
    // Registered right after the address line.
    ASSERT_TRUE(testing::wait_until([&] { return ::stat(handler.c_str(), &first) == 0; }));
    EXPECT_EQ(quit(*p), 0);
  }
  ASSERT_EQ(::stat(store.c_str(), &first_store), 0);
  ASSERT_EQ(::stat(backup.c_str(), &first_backup), 0);
  auto p = start();
  ASSERT_TRUE(p && attached.port != 0);
  // Quit only once the registration ran again: a quit ends the program after setup.
  EXPECT_EQ(quit(*p), 0);
  struct stat second {};
  ASSERT_EQ(::stat(handler.c_str(), &second), 0);
  // The link handler's file is registered again, but unchanged it is not rewritten.
  EXPECT_EQ(first.st_ino, second.st_ino);
  // Nor is the store; its backup becomes the file this start found.
  struct stat second_store {};
  struct stat second_backup {};
  ASSERT_EQ(::stat(store.c_str(), &second_store), 0);
  ASSERT_EQ(::stat(backup.c_str(), &second_backup), 0);
  EXPECT_EQ(first_store.st_ino, second_store.st_ino);
  EXPECT_EQ(testing::read_file(backup), testing::read_file(store));

  // A backup that already holds it is not written again.
  p = start();
  ASSERT_TRUE(p && attached.port != 0);
  EXPECT_EQ(quit(*p), 0);
  struct stat third_store {};
  struct stat third_backup {};
  ASSERT_EQ(::stat(store.c_str(), &third_store), 0);
  ASSERT_EQ(::stat(backup.c_str(), &third_backup), 0);
  EXPECT_EQ(second_store.st_ino, third_store.st_ino);
  EXPECT_EQ(second_backup.st_ino, third_backup.st_ino);
}

TEST_F(ProgramTest, AStoreDamagedAfterAStartIsRecoveredAsThatStartFoundIt) {
  write_home_store({{"n1", "one", 1080}}, nlohmann::json::object());
  {
    auto p = start();
    ASSERT_TRUE(p && attached.port);
    // Two saves: the backup holds the first one's state.
    ASSERT_EQ(call("update_settings", R"({"mixedPort":7891})").status, 200u);
    ASSERT_EQ(call("update_settings", R"({"mixedPort":7892})").status, 200u);
    EXPECT_EQ(quit(*p), 0);
  }
  {
    // A start that changes nothing.
    auto p = start();
    ASSERT_TRUE(p && attached.port);
    EXPECT_EQ(quit(*p), 0);
  }
  tmp.write("data/data/store.json", R"({"settings": {"mixed_port": )");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  auto settings = json::parse_json(call("get_settings").body);
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ((*settings)["mixed_port"], 7892) << logs();
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramTest, AStoreFromAnOlderReleaseIsUpgradedOnDiskBeforeTheFirstSaveOfACommand) {
  write_home_store({{"n1", "one", 1080}}, nlohmann::json::object());
  const auto folder = root / "data" / "data";
  const std::string original = testing::read_file(folder / "store.json");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // Sent at once: its save waits for the start's own.
  EXPECT_EQ(call("update_settings", R"({"mixedPort":7891})").status, 200u);
  EXPECT_EQ(quit(*p), 0);

  const auto schema_and_port = [&](std::string_view name) {
    auto value = json::parse_json(testing::read_file(folder / name));
    EXPECT_TRUE(value.has_value()) << name;
    if (!value) return std::pair<int, int>{};
    return std::pair<int, int>{(*value)["schema_version"].get<int>(), (*value)["settings"]["mixed_port"].get<int>()};
  };
  EXPECT_EQ(schema_and_port("store.json"), (std::pair<int, int>{13, 7891}));
  // The backup is the start's upgraded store, the copy before the upgrades the file as it was.
  EXPECT_EQ(schema_and_port("store.backup.json"), (std::pair<int, int>{13, 2080}));
  EXPECT_EQ(testing::read_file(folder / "store.pre-v5.backup.json"), original);
}

// A start that completes the store (the controller secret its setting asks
// for, a current node, an older release's upgrade) saves it once: the backup
// is the file as it was before this start, the one a user would go back to.
TEST_F(ProgramTest, AStartThatCompletesTheStoreKeepsTheFileItFoundAsTheBackup) {
  struct Case {
    const char* name;
    std::optional<int> schema_version;  // none: a store of an older release
  };
  const Case cases[] = {{"no secret and no current node", 13}, {"an older release's store", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_home_store({{"n1", "one", 1080}, {"n2", "two", 1081}}, nlohmann::json{{"api_secret_enabled", true}});
    const auto folder = root / "data" / "data";
    if (c.schema_version) {
      auto text = nlohmann::json::parse(testing::read_file(folder / "store.json"));
      text["schema_version"] = *c.schema_version;
      std::ofstream(folder / "store.json") << text.dump(2);
    }
    std::filesystem::remove(folder / "store.backup.json");
    const std::string original = testing::read_file(folder / "store.json");
    auto p = start();
    ASSERT_TRUE(p && attached.port);
    // The load's save comes once the address line is out.
    ASSERT_TRUE(testing::wait_until([&] {
      auto saved = nlohmann::json::parse(testing::read_file(folder / "store.json"), nullptr, false);
      return saved.is_object() && saved["settings"]["current_node_id"].is_string() &&
             saved["settings"]["clash_api_secret"].is_string();
    })) << testing::read_file(folder / "store.json");
    EXPECT_EQ(quit(*p), 0);
    EXPECT_EQ(testing::read_file(folder / "store.backup.json"), original);
  }
}

}  // namespace
}  // namespace brevanto::e2e
