#include <nlohmann/json.hpp>

#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

TEST_F(ProgramTest, PreviewsAndGeneratesTheSingboxConfigurationOverTheBridge) {
  std::filesystem::create_directories(root / "data" / "data");
  std::filesystem::copy_file(std::filesystem::path(BREVANTO_FIXTURES) / "store" / "v11.json",
                             root / "data" / "data" / "store.json");
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  auto preview = call("preview_singbox_config");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  const auto answer = nlohmann::json::parse(preview.body);
  EXPECT_EQ(answer["path"], (root / "data" / "config" / "active.json").string());
  EXPECT_GT(answer["outbound_count"].get<int>(), 0);
  const auto document = nlohmann::json::parse(answer["preview"].get<std::string>());
  EXPECT_EQ(document["inbounds"][0]["tag"], "mixed-in");
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "config" / "active.json"));

  auto generated = call("generate_singbox_config");
  ASSERT_EQ(generated.status, 200u) << generated.body;
  EXPECT_EQ(testing::read_file(root / "data" / "config" / "active.json"),
            nlohmann::json::parse(generated.body)["preview"].get<std::string>());
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
