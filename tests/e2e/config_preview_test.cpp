/*
 * Starts the program on a prepared store and asks for the sing-box configuration twice over the
 * bridge, first as a preview and then as a generated file. The order matters: the preview must
 * leave no active.json behind, which can only be checked before the generation writes it. The
 * settings stored at the start are then compared with the bridge's answer and with the generated
 * document.
 */
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

// A store as an older version wrote it: one enabled subscription with two nodes.
constexpr std::string_view k_store = R"({
  "subscriptions": [{"id": "sub-home", "name": "home", "source": {"kind": "url", "url": "https://sub.example.com/home"},
                     "last_update": 1650000000, "node_count": 2, "enabled": true, "auto_update": false}],
  "nodes": [
    {"subscription_id": "sub-home", "id": "11111111111111111111111111111111", "name": "HK 01", "protocol": "trojan",
     "server": "hk1.example.com", "port": 443, "config": {"protocol": "trojan", "password": "hk-secret"}},
    {"subscription_id": "sub-home", "id": "22222222222222222222222222222222", "name": "JP 01", "protocol": "trojan",
     "server": "jp1.example.com", "port": 443, "config": {"protocol": "trojan", "password": "jp-secret"}}
  ],
  "settings": {"mixed_port": 7890, "api_port": 9090}
})";

// The store has to be on disk before start(), since the program reads it and completes its
// settings while starting.
TEST_F(ProgramTest, PreviewsAndGeneratesTheSingboxConfigurationOverTheBridge) {
  std::filesystem::create_directories(root / "data" / "data");
  std::ofstream(root / "data" / "data" / "store.json") << k_store;
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  auto preview = call("preview_singbox_config");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  const auto answer = nlohmann::json::parse(preview.body);
  // The preview names the file a generation would write, although that file does not exist yet.
  EXPECT_EQ(answer["path"], (root / "data" / "config" / "active.json").string());
  EXPECT_EQ(answer["outbound_count"], 2);
  EXPECT_EQ(answer["mixed_port"], 7890);
  // The document is a JSON string inside the JSON answer, so it is parsed a second time.
  const auto document = nlohmann::json::parse(answer["preview"].get<std::string>());
  EXPECT_EQ(document["inbounds"][0]["tag"], "mixed-in");
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "config" / "active.json"));

  // The start stored what the first generation would have: the secret a
  // core start uses and the first node as the current one. The generation
  // writes its file with them and leaves the store as it found it.
  const auto store_path = root / "data" / "data" / "store.json";
  const auto stored_store = nlohmann::json::parse(testing::read_file(store_path));
  const auto& stored = stored_store["settings"];
  // k_store has no such secret, so its presence here shows that the start added it.
  ASSERT_TRUE(stored.contains("clash_api_secret")) << stored;
  EXPECT_EQ(stored["clash_api_secret"].get<std::string>().size(), 32u);
  EXPECT_EQ(stored["current_node_id"], stored_store["nodes"][0]["id"]);
  const auto settings = nlohmann::json::parse(call("get_settings").body);
  EXPECT_EQ(settings["clash_api_secret"], stored["clash_api_secret"]);
  EXPECT_EQ(settings["current_node_id"], stored["current_node_id"]);
  // Taken after the start has made its own changes, so any difference found later would come from
  // the generation.
  const auto store_before = testing::read_file(store_path);

  auto generated = call("generate_singbox_config");
  ASSERT_EQ(generated.status, 200u) << generated.body;
  const auto generated_text = nlohmann::json::parse(generated.body)["preview"].get<std::string>();
  // Compared as text, not as parsed JSON: the file must match the returned preview byte for byte.
  EXPECT_EQ(testing::read_file(root / "data" / "config" / "active.json"), generated_text);
  EXPECT_EQ(nlohmann::json::parse(generated_text)["experimental"]["clash_api"]["secret"], stored["clash_api_secret"]);
  EXPECT_EQ(testing::read_file(store_path), store_before);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
