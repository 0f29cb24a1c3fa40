/*
 * Checks how a core configuration is previewed and generated from the store. A preview only
 * answers the document; a generation also writes it to the config folder with a dated copy, and
 * stores the API secret and current node it had to choose. Tests therefore compare three things:
 * the answer, the files and the store's revision. settle_generation_choices makes the same two
 * choices ahead of time, so that a later generation has nothing to save. The last tests cover the
 * other cores' documents and nodes delegated to a second core.
 */
#include "commands/singbox_config.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/state.hpp"
#include "subscription/yaml_value.hpp"
#include "support/json_read.hpp"
#include "support/sample_store.hpp"
#include "support/temp_dir.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::commands {
namespace {

using testing::parse_value;

class ConfigCommands : public ::testing::Test {
 protected:
  testing::TempDir dir;
  AppState state{dir.path(), std::nullopt, StoreData{.schema_version = k_store_schema_version}};

  // Assigns both lists rather than appending, so a repeated call puts back the same two nodes
  // under an enabled subscription. The edit changes the store in memory and ends when the function
  // returns.
  void add_nodes() {
    auto data = testing::in_memory_edit(state.store);
    data->subscriptions = {testing::url_subscription("s1")};
    data->nodes = {testing::stored_node("s1", "first", "a.example.com"),
                   testing::stored_node("s1", "second", "b.example.com")};
  }
  std::optional<std::string> stored_secret() { return state.store.read()->settings.clash_api_secret; }
  // value() throws when the command failed, so a test that skips its own check still fails here
  // instead of parsing nothing.
  static nlohmann::json answer(const CommandResult& r) { return nlohmann::json::parse(r.value()); }
  // The texts of the dated copies with this extension.
  std::vector<std::string> backups(std::string_view extension) {
    std::vector<std::string> out;
    // With an error code a missing backup folder gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "config" / "backup", ec))
      if (entry.path().extension() == extension) out.push_back(testing::read_file(entry.path()));
    return out;
  }
  static std::string secret_in(const nlohmann::json& preview) {
    // The document is itself JSON text held in a string of the answer, hence the second parse.
    return nlohmann::json::parse(preview["preview"].get<std::string>())["experimental"]["clash_api"]["secret"];
  }
};

TEST_F(ConfigCommands, WithoutNodesBothCommandsFailAndWriteNothing) {
  const CommandResult expected = std::unexpected("config error: no nodes available; import a subscription first");
  EXPECT_EQ(preview_singbox_config(state, parse_value("{}")), expected);
  EXPECT_EQ(generate_singbox_config(state, parse_value("{}")), expected);
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  EXPECT_FALSE(stored_secret());
}

TEST_F(ConfigCommands, PreviewUsesAFreshSecretUntilAGenerationStoresOne) {
  add_nodes();
  const auto first = preview_singbox_config(state, parse_value("{}"));
  ASSERT_TRUE(first.has_value()) << first.error();
  const auto p = answer(first);
  EXPECT_EQ(p["path"], (dir / "config" / "active.json").string());
  EXPECT_EQ(p["outbound_count"], 2);
  EXPECT_EQ(p["mixed_port"], 2080);
  EXPECT_EQ(p["api_port"], 19090);
  // Checked on the raw text, because nlohmann::json sorts its keys and the parsed answer no longer
  // shows their order.
  EXPECT_TRUE(first->starts_with(R"({"path":)"));
  EXPECT_TRUE(std::regex_match(secret_in(p), std::regex("[0-9a-f]{32}")));
  // Nothing was stored by the first preview, so the second one makes up another secret.
  EXPECT_NE(secret_in(answer(preview_singbox_config(state, parse_value("{}")))), secret_in(p));
  EXPECT_FALSE(stored_secret());
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));

  const auto generated = generate_singbox_config(state, parse_value("{}"));
  ASSERT_TRUE(generated.has_value()) << generated.error();
  const auto g = answer(generated);
  EXPECT_EQ(testing::read_file(dir / "config" / "active.json"), g["preview"].get<std::string>());
  // Written as a core start writes it: with its dated copy.
  EXPECT_EQ(backups(".json"), std::vector<std::string>{g["preview"].get<std::string>()});
  EXPECT_EQ(stored_secret(), secret_in(g));
  const auto first_node = state.store.read()->nodes.front().node.id;
  // No node had been chosen, so the generation picks the first one and stores it. Its tag is
  // "node-" and the first 16 characters of the id.
  EXPECT_EQ(state.store.read()->settings.current_node_id, first_node);
  EXPECT_EQ(g["selected_tag"], "node-" + first_node.substr(0, 16));
  // Same store, same secret: the preview is the written file.
  EXPECT_EQ(answer(preview_singbox_config(state, parse_value("{}")))["preview"], g["preview"]);
}

TEST_F(ConfigCommands, AnEmptyStoredSecretIsPreviewedButReplacedByAGeneration) {
  add_nodes();
  testing::in_memory_edit(state.store)->settings.clash_api_secret = "";
  testing::in_memory_edit(state.store)->settings.current_node_id = "names-no-node";
  EXPECT_EQ(secret_in(answer(preview_singbox_config(state, parse_value("{}")))), "");
  ASSERT_TRUE(generate_singbox_config(state, parse_value("{}")).has_value());
  EXPECT_EQ(stored_secret()->size(), 32u);
  // An id that matches no node is still a stored choice and is left alone; only a missing one is
  // filled in.
  EXPECT_EQ(state.store.read()->settings.current_node_id, "names-no-node");
}

TEST_F(ConfigCommands, AFailedWriteStoresNothingAndARepeatedGenerationEditsNothing) {
  add_nodes();
  // A file where the configuration folder belongs: the write fails.
  dir.write("config", "not a folder");
  // Read after add_nodes, so that its edit is not taken for one made by the failing command.
  const auto revision = state.store.read().revision();
  const auto failed = generate_singbox_config(state, parse_value("{}"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(state.store.read().revision(), revision);
  EXPECT_FALSE(stored_secret());

  // Takes away the file in the way, so that the folder can be created.
  std::filesystem::remove(dir / "config");
  ASSERT_TRUE(generate_singbox_config(state, parse_value("{}")).has_value());
  const auto stored = state.store.read().revision();
  EXPECT_GT(stored, revision);
  const auto again = generate_singbox_config(state, parse_value("{}"));
  ASSERT_TRUE(again.has_value());
  // The secret and the node are both stored by now, so generating again has nothing to change and
  // the revision stays the same.
  EXPECT_EQ(state.store.read().revision(), stored);
  EXPECT_EQ(secret_in(answer(again)), stored_secret());
}

TEST_F(ConfigCommands, ChoicesSettledAtStartLeaveTheFirstGenerationNothingToSave) {
  add_nodes();
  {
    auto data = testing::in_memory_edit(state.store);
    // The result tells whether anything was changed: true here, where both choices are missing,
    // and false for the second call below, which must leave the settings equal.
    ASSERT_TRUE(settle_generation_choices(*data));
    ASSERT_TRUE(data->settings.clash_api_secret);
    EXPECT_TRUE(std::regex_match(*data->settings.clash_api_secret, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(data->settings.current_node_id, data->nodes.front().node.id);
    const auto settled = data->settings;
    EXPECT_FALSE(settle_generation_choices(*data));
    EXPECT_EQ(data->settings, settled);
  }
  const auto settled = state.store.read().revision();
  const auto generated = generate_singbox_config(state, parse_value("{}"));
  ASSERT_TRUE(generated.has_value()) << generated.error();
  EXPECT_EQ(secret_in(answer(generated)), stored_secret());
  EXPECT_EQ(state.store.read().revision(), settled);
  // The generation wrote its configuration but did not save the store: the edit above was in
  // memory only, so the store file never came to exist.
  EXPECT_FALSE(std::filesystem::exists(state.store_path));
}

TEST_F(ConfigCommands, StoresWhoseFirstGenerationSavesAnywayAreNotSettledAhead) {
  struct Case {
    const char* name;
    std::function<void(StoreData&)> prepare;
  };
  // Each row prepares a store for which settling must report false and leave the settings
  // untouched.
  const Case cases[] = {
      // A core start removes a stored secret while it is off.
      {"secret off", [](StoreData& d) { d.settings.api_secret_enabled = false; }},
      {"custom configuration runs", [](StoreData& d) { d.settings.runtime_source = "singbox:s1"; }},
      {"no enabled node", [](StoreData& d) { d.subscriptions.front().enabled = false; }},
      {"both already stored",
       [](StoreData& d) {
         d.settings.clash_api_secret = "0123456789abcdef0123456789abcdef";
         d.settings.current_node_id = "names-no-node";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    add_nodes();
    auto data = testing::in_memory_edit(state.store);
    c.prepare(*data);
    // The whole settings are compared, so a change to a field other than the secret or the node
    // would show as well.
    const auto before = data->settings;
    EXPECT_FALSE(settle_generation_choices(*data));
    EXPECT_EQ(data->settings, before);
  }
}

TEST_F(ConfigCommands, XrayAsTheChosenCoreGetsItsOwnDocument) {
  add_nodes();
  testing::in_memory_edit(state.store)->settings.core_type = "Xray";
  const auto p = answer(generate_singbox_config(state, parse_value("{}")));
  const auto doc = nlohmann::json::parse(p["preview"].get<std::string>());
  // Here the API port of the answer is where the document's metrics listen.
  EXPECT_EQ(doc["metrics"]["listen"], "127.0.0.1:" + std::to_string(p["api_port"].get<int>()));
  EXPECT_EQ(doc["inbounds"][0]["tag"], "mixed-in");
  EXPECT_TRUE(p["path"].get<std::string>().ends_with("active.json"));
  EXPECT_EQ(p["outbound_count"], doc["outbounds"].size() - 2);  // behind the nodes: direct and block
}

TEST_F(ConfigCommands, MihomoAsTheChosenCoreGetsAYamlDocument) {
  add_nodes();
  // Spaces and capitals around the core's name do not matter.
  testing::in_memory_edit(state.store)->settings.core_type = " MIHOMO ";
  const auto p = answer(generate_singbox_config(state, parse_value("{}")));
  EXPECT_EQ(p["path"], (dir / "config" / "active.yaml").string());
  EXPECT_EQ(p["outbound_count"], 2);
  const auto text = p["preview"].get<std::string>();
  EXPECT_EQ(testing::read_file(dir / "config" / "active.yaml"), text);
  // The dated copy takes the extension of the document, so there is a YAML copy and no JSON one.
  EXPECT_EQ(backups(".yaml"), std::vector<std::string>{text});
  EXPECT_TRUE(backups(".json").empty());
  const auto doc = yaml::parse_yaml(text);
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(*doc->find("secret"), yaml::Value{*stored_secret()});
  EXPECT_EQ(doc->find("proxies")->as_sequence()->size(), 2u);
  // No node was chosen beforehand, so the selected tag is the name of the first proxy in the
  // document.
  EXPECT_EQ(p["selected_tag"], *(*doc->find("proxies")->as_sequence())[0].find("name")->as_string());
}

TEST_F(ConfigCommands, MultiCorePreviewShowsTheDelegatedNodesLoopbackOutbounds) {
  add_nodes();
  {
    auto data = testing::in_memory_edit(state.store);
    data->settings.multi_core_enabled = true;
    // Hands the trojan protocol to mihomo. Both sample nodes fall under it, as the two ports below
    // show.
    data->settings.protocol_cores = {ProtocolCoreItem{.protocol = "trojan", .core = "mihomo"}};
  }
  const auto p = answer(preview_singbox_config(state, parse_value("{}")));
  const auto doc = nlohmann::json::parse(p["preview"].get<std::string>());
  std::vector<std::uint16_t> ports;
  for (const auto& outbound : doc["outbounds"])
    if (outbound["type"] == "socks" && outbound["server"] == "127.0.0.1") ports.push_back(outbound["server_port"]);
  // Each delegated node is reached through a SOCKS outbound on the loopback address with a port of
  // its own, counting up: two nodes give 20890 and 20891.
  EXPECT_EQ(ports, (std::vector<std::uint16_t>{20890, 20891}));
}

}  // namespace
}  // namespace brevanto::commands
