// Calls the program cannot read are refused with the bridge's 400 and change
// nothing; a refused import says why.
#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

TEST_F(ProgramTest, ABodyThatIsNoArgumentObjectIsRefusedByEveryCommand) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto settings_before = call("get_settings").body;
  // A command with arguments, one without, one that edits the store.
  for (std::string_view name : {"update_settings", "get_settings", "list_subscriptions"}) {
    for (std::string body : {R"("")", R"("str")", "[]", "null", "7", R"([{"theme":"dark"}])"}) {
      SCOPED_TRACE(std::string(name) + " " + body);
      auto reply = call(name, body);
      EXPECT_EQ(reply.status, 400u) << reply.body;
      EXPECT_EQ(Json::parse(reply.body),
                "invalid args for command `" + std::string(name) + "`: expected an argument object, found " +
                    Json::parse(body).type_name());
    }
  }
  EXPECT_EQ(call("get_settings").body, settings_before);
  // What the page and scripts send today still works: an object, or no body at all.
  EXPECT_EQ(call("get_settings", "").status, 200u);
  EXPECT_EQ(call("list_subscriptions", "{}").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramTest, ATextWhoseEveryLinkWasRefusedSaysWhy) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // The same links as parse_subscription_text reads them: its skipped entries
  // name the reasons that the failed import now carries.
  const std::string text = "vmess://not-base64-at-all\n# a comment\ntrojan://@:0\n";
  auto added = call("add_subscription_text", Json{{"content", text}}.dump());
  ASSERT_EQ(added.status, 400u) << added.body;
  const auto message = Json::parse(added.body).get<std::string>();
  EXPECT_TRUE(message.starts_with("no proxies found in subscription: line-1: ")) << message;
  EXPECT_NE(message.find("; line-3: "), std::string::npos) << message;
  EXPECT_EQ(Json::parse(call("list_subscriptions").body).size(), 0u);

  // One good link among them: the import works as before.
  auto mixed = call("add_subscription_text", Json{{"content", text + "trojan://pw@127.0.0.1:8443#ok\n"}}.dump());
  EXPECT_EQ(mixed.status, 200u) << mixed.body;
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
