// The program with its data directory on a small tmpfs that fills up: every
// store command fails while the disk is full and changes nothing that a
// later answer or a restart could show, and the same commands work as first
// tries once there is room again, without a restart. Mounting needs root; the
// test is skipped where the mount is refused.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::e2e {
namespace {

namespace fs = std::filesystem;

class FullDisk : public ProgramTest {
 protected:
  void SetUp() override {
    fs::create_directories(root / "data");
    if (::mount("tmpfs", (root / "data").c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
  }
  void TearDown() override {
    if (mounted) ::umount2((root / "data").c_str(), MNT_DETACH);
  }

  // Fills the tmpfs to the last byte.
  void fill() {
    std::ofstream out(filler(), std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
    }
    // A last small file takes what a partial block left.
    std::ofstream(root / "data" / "filler-2") << std::string(1024, 'y') << std::flush;
  }
  void make_room() {
    fs::remove(filler());
    fs::remove(root / "data" / "filler-2");
  }
  fs::path filler() const { return root / "data" / "filler"; }

  bool mounted = false;
};

std::string pasted_links(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "trojan://pw@n" + std::to_string(i) + ".example:443#N" + std::to_string(i) + "\n";
  return text;
}

TEST_F(FullDisk, StoreCommandsOnAFullDiskChangeNothingAndWorkOnceThereIsRoom) {
  write_home_store({{.id = "home-1", .name = "Home", .port = 1}}, nlohmann::json::object());
  auto p = start();
  ASSERT_TRUE(p);
  const auto subscriptions_before = call("list_subscriptions");
  ASSERT_EQ(subscriptions_before.status, 200u) << subscriptions_before.body;
  // A change of the store waits for the start's own save: the file is
  // settled after it.
  ASSERT_EQ(call("update_settings", R"({"locale":"zh"})").status, 200u);
  const auto settings_before = call("get_settings");
  const auto store_before = testing::read_file(root / "data" / "data" / "store.json");
  const auto ids = nlohmann::json::parse(call("list_node_ids").body);
  ASSERT_EQ(ids.size(), 1u) << ids.dump();
  const std::string star_args = nlohmann::json{{"id", ids[0]}}.dump();

  fill();
  const nlohmann::json paste = {{"name", "Pasted"}, {"content", pasted_links(500)}};
  const struct {
    const char* name;
    std::string args;
  } commands[] = {
      {"add_subscription_text", paste.dump()},
      {"toggle_favorite_node", star_args},
      {"update_settings", R"({"locale":"en"})"},
      {"create_rule_set", R"({"name":"Office"})"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c.name);
    const auto reply = call(c.name, c.args);
    EXPECT_GE(reply.status, 400u) << reply.body;
    EXPECT_NE(reply.body.find("No space left on device"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(call("list_subscriptions").body, subscriptions_before.body);
  EXPECT_EQ(call("get_settings").body, settings_before.body);
  EXPECT_TRUE(testing::read_file(root / "data" / "data" / "store.json") == store_before);

  make_room();
  // The retries are first tries: one new subscription, the star set (not
  // toggled back), the set created once.
  const auto added = call("add_subscription_text", paste.dump());
  ASSERT_EQ(added.status, 200u) << added.body;
  const auto star = call("toggle_favorite_node", star_args);
  EXPECT_EQ(star.status, 200u);
  EXPECT_EQ(star.body, "true");
  const auto created = call("create_rule_set", R"({"name":"Office"})");
  EXPECT_EQ(created.status, 200u) << created.body;
  const auto listed = nlohmann::json::parse(call("list_subscriptions").body);
  ASSERT_TRUE(listed.is_array());
  int pasted = 0;
  for (const auto& s : listed)
    if (s.value("name", "") == "Pasted") ++pasted;
  EXPECT_EQ(pasted, 1) << listed.dump();

  // What the program answered is what it kept.
  ASSERT_EQ(quit(*p), 0);
  p = start();
  ASSERT_TRUE(p);
  EXPECT_EQ(nlohmann::json::parse(call("list_subscriptions").body), listed);
  ASSERT_EQ(quit(*p), 0);
}

// The core transitions on a full disk: the store folder is a tmpfs of its
// own, so the core's configuration still gets written and the core starts,
// and only the ownership record or the store cannot be saved. What cannot be
// saved is not kept: the answer is the failure, the core is stopped again,
// the desktop keeps the user's proxy, and memory, the file and the status
// say so. A node chosen on a full disk leaves the core's selector on the
// stored node.
class FullStoreFolder : public ProgramTest {
 protected:
  void SetUp() override {
    write_home_store({{.id = "11111111111111111111111111111111", .name = "HK 01", .port = 1443},
                      {.id = "22222222222222222222222222222222", .name = "JP 01", .port = 1444}},
                     {{"mixed_port", testing::free_port()}, {"api_port", api}, {"api_secret_enabled", true}});
    testing::make_stand_in_bin(root / "data");
    tmp.write("desktop-proxy.txt", std::string(k_users_proxy));
    const auto store_text = testing::read_file(folder() / "store.json");
    if (::mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0)
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    mounted = true;
    std::ofstream(folder() / "store.json") << store_text;
  }
  void TearDown() override {
    if (mounted) ::umount2(folder().c_str(), MNT_DETACH);
  }
  fs::path folder() const { return root / "data" / "data"; }
  // Fills the tmpfs, then frees `pages` pages of it.
  void fill(int pages) {
    {
      std::ofstream out(folder() / "filler", std::ios::binary);
      const std::string block(4096, 'x');
      while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
      }
    }
    const std::string block(4096, 'y');
    for (int i = 0; i < 4; ++i) std::ofstream(folder() / ("page-" + std::to_string(i))) << block << std::flush;
    for (int i = 0; i < pages; ++i) fs::remove(folder() / ("page-" + std::to_string(i)));
  }
  void make_room() {
    for (const auto& entry : fs::directory_iterator(folder()))
      if (entry.path().filename().string().starts_with("filler") || entry.path().filename().string().starts_with("page-"))
        fs::remove(entry.path());
  }
  nlohmann::json settings() { return nlohmann::json::parse(call("get_settings").body); }
  nlohmann::json stored_settings() {
    return nlohmann::json::parse(testing::read_file(folder() / "store.json")).at("settings");
  }
  nlohmann::json status() { return nlohmann::json::parse(call("get_proxy_status").body); }
  std::string selected() {
    const auto secret = settings().value("clash_api_secret", std::string());
    auto reply = testing::http_request(api, "GET", "/proxies/proxy", {}, {{"Authorization", "Bearer " + secret}});
    return reply.status == 200 ? nlohmann::json::parse(reply.body).value("now", std::string()) : std::string();
  }

  static constexpr std::string_view k_users_proxy = "mode manual\nhttp proxy.corp 3128\nbypass *.corp\n";
  std::uint16_t api = testing::free_port();
  bool mounted = false;
};

TEST_F(FullStoreFolder, AStartOrANodeChoiceThatCannotBeSavedIsNotKept) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // No page left: the ownership record fails. One page: the record is
  // written, the store is not.
  for (const int pages : {0, 1}) {
    SCOPED_TRACE(std::to_string(pages) + " pages free");
    fill(pages);
    const auto reply = call("start_proxy", R"({"enableSystemProxy":true})");
    make_room();
    EXPECT_EQ(reply.status, 400u) << reply.body;
    EXPECT_NE(reply.body.find("No space left on device"), std::string::npos) << reply.body;
    EXPECT_EQ(settings()["capture_mode"], "off");
    EXPECT_EQ(stored_settings().value("capture_mode", "off"), "off");
    EXPECT_EQ(settings()["current_node_id"], stored_settings().value("current_node_id", nlohmann::json()));
    const auto now = status();
    EXPECT_FALSE(now["running"].get<bool>()) << now.dump();
    EXPECT_FALSE(now["system_proxy"].get<bool>()) << now.dump();
    EXPECT_EQ(testing::read_file(root / "desktop-proxy.txt"), k_users_proxy);
    EXPECT_FALSE(fs::exists(folder() / "system-proxy-owner.json"));
  }

  // With room the same start works, and what it answers is what it kept.
  const auto started = call("start_proxy", R"({"enableSystemProxy":true})");
  ASSERT_EQ(started.status, 200u) << started.body << logs();
  EXPECT_EQ(stored_settings()["capture_mode"], "system");
  const auto chosen = settings()["current_node_id"];
  ASSERT_EQ(stored_settings()["current_node_id"], chosen);
  const auto before = selected();
  ASSERT_FALSE(before.empty());

  std::string other;
  for (const auto& row : nlohmann::json::parse(call("list_all_nodes").body))
    if (row["id"] != chosen) other = row["id"].get<std::string>();
  ASSERT_FALSE(other.empty());
  fill(0);
  const auto refused = call("set_current_node", nlohmann::json{{"nodeId", other}}.dump());
  make_room();
  EXPECT_EQ(refused.status, 400u) << refused.body;
  EXPECT_NE(refused.body.find("No space left on device"), std::string::npos) << refused.body;
  EXPECT_EQ(settings()["current_node_id"], chosen);
  EXPECT_EQ(stored_settings()["current_node_id"], chosen);
  EXPECT_EQ(selected(), before);

  ASSERT_EQ(call("set_current_node", nlohmann::json{{"nodeId", other}}.dump()).status, 200u);
  EXPECT_NE(selected(), before);
  EXPECT_EQ(stored_settings()["current_node_id"], other);
  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(testing::read_file(root / "desktop-proxy.txt"), k_users_proxy);
}

}  // namespace
}  // namespace brevanto::e2e
