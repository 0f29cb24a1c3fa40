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

}  // namespace
}  // namespace brevanto::e2e
