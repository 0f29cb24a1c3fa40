// The core's controller as another local user meets it: the program runs the
// stand-in core with the secret a store of an earlier version did not ask
// for, and a second user on the machine, without that secret, can neither
// read the nodes nor switch the selector.
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/bridge_client.hpp"
#include "support/core_run.hpp"
#include "support/stand_in_core.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;

// A uid no account on the machine has: the second user, with nothing of
// this user's but the loopback network.
uid_t throwaway_uid() {
  for (uid_t uid = 61000;; ++uid)
    if (::getpwuid(uid) == nullptr) return uid;
}

// curl run as `uid` against the controller: the status it got, or the
// failure of the run.
std::string as_user(uid_t uid, const std::filesystem::path& scratch, std::vector<std::string> curl) {
  const auto id = std::to_string(uid);
  testing::ProgramLaunch l{.program = "/usr/bin/setpriv",
                           .args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", "/usr/bin/curl", "-q", "-s",
                                    "--noproxy", "*", "--max-time", "5", "-o", "/dev/null", "-w", "%{http_code}"},
                           .env = {{"HOME", "/nonexistent"}},
                           .stderr_file = scratch / "second-user.txt"};
  l.args.insert(l.args.end(), curl.begin(), curl.end());
  const auto [status, out] = testing::run_program(l, std::chrono::seconds(10));
  if (!status) return "no exit";
  return out;
}

TEST_F(ProgramTest, AnotherLocalUserCannotReadOrSteerTheCoreController) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as a second user needs root (setpriv)";
  const auto mixed = testing::free_port();
  const auto api = testing::free_port();
  // As an earlier version left it: the secret off.
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443, "hk-secret"}},
                   {{"mixed_port", mixed}, {"api_port", api}, {"api_secret_enabled", false}});
  testing::make_stand_in_bin(root / "data");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto settings = Json::parse(call("get_settings").body);
  EXPECT_TRUE(settings["api_secret_enabled"].get<bool>());
  ASSERT_EQ(call("start_proxy", R"({"enableSystemProxy": false})").status, 200u) << logs();
  const auto secret = Json::parse(call("get_settings").body).value("clash_api_secret", "");
  ASSERT_EQ(secret.size(), 32u);
  EXPECT_NE(logs().find("v13 迁移"), std::string::npos);

  const auto other = throwaway_uid();
  const auto url = [&](std::string_view path) { return "http://127.0.0.1:" + std::to_string(api) + std::string(path); };
  const std::string guessed = "Authorization: Bearer 0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::vector<std::string> curl;
    std::string status;
  };
  const Case cases[] = {
      {"read the nodes", {url("/proxies")}, "401"},
      {"read the nodes with a guessed secret", {"-H", guessed, url("/proxies")}, "401"},
      {"switch the selector",
       {"-X", "PUT", "-H", "Content-Type: application/json", "--data", R"({"name":"direct"})", url("/proxies/proxy")},
       "401"},
      {"switch the selector with a guessed secret",
       {"-X", "PUT", "-H", guessed, "--data", R"({"name":"direct"})", url("/proxies/proxy")},
       "401"},
      {"open the connection stream",
       {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", url("/connections?token=0123456789abcdef0123456789abcdef")},
       "401"},
      // A tool the user hands the secret to is let in, whoever runs it.
      {"read the version with the secret", {"-H", "Authorization: Bearer " + secret, url("/version")}, "200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(as_user(other, root, c.curl), c.status) << testing::read_file(root / "second-user.txt");
  }

  // The selector still holds the user's node, and the program's own client,
  // with the secret, still reads the core.
  const auto group = testing::http_request(api, "GET", "/proxies/proxy", {}, {{"Authorization", "Bearer " + secret}});
  ASSERT_EQ(group.status, 200u);
  EXPECT_TRUE(Json::parse(group.body)["now"].get<std::string>().starts_with("node-")) << group.body;
  const auto diagnosis = call("diagnose_dns", R"({"domains": ["localhost"]})");
  ASSERT_EQ(diagnosis.status, 200u) << diagnosis.body;
  EXPECT_TRUE(Json::parse(diagnosis.body)["results"][0]["query"]["ok"].get<bool>()) << diagnosis.body;
  EXPECT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

// The secret turned off and on while the core runs: the core keeps the
// secret it was started with until it is started again, and the program
// speaks to it with that one meanwhile.
TEST_F(ProgramTest, TheSecretChangedWhileTheCoreRunsTakesEffectAtTheNextStart) {
  const auto api = testing::free_port();
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}, {"22222222222222222222222222222222", "JP 01", 1444}},
                   {{"mixed_port", testing::free_port()}, {"api_port", api}, {"api_secret_enabled", true}});
  testing::make_stand_in_bin(root / "data");
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  const auto secret = Json::parse(call("get_settings").body).value("clash_api_secret", "");
  ASSERT_EQ(secret.size(), 32u);
  const auto ids = Json::parse(call("list_node_ids").body);
  ASSERT_EQ(ids.size(), 2u);
  // The controller's answer to `bearer` (none: no Authorization header).
  const auto version_status = [&](const std::string& bearer) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    return testing::http_request(api, "GET", "/version", {}, headers).status;
  };
  const auto choose = [&](const Json& id) {
    const auto chosen = call("set_current_node", Json{{"nodeId", id}}.dump());
    EXPECT_EQ(chosen.status, 200u) << chosen.body;
    const auto group = testing::http_request(api, "GET", "/proxies/proxy", {}, {{"Authorization", "Bearer " + secret}});
    EXPECT_EQ(Json::parse(group.body).value("now", ""), "node-" + id.get<std::string>().substr(0, 16)) << group.body;
  };

  ASSERT_EQ(call("update_settings", R"({"apiSecretEnabled":false})").status, 200u);
  EXPECT_FALSE(Json::parse(call("get_settings").body).contains("clash_api_secret"));
  EXPECT_EQ(version_status(""), 401u) << "the running core keeps its secret";
  choose(ids[1]);
  ASSERT_EQ(call("update_settings", R"({"apiSecretEnabled":true})").status, 200u);
  choose(ids[0]);

  // Turned off again, the restart starts the core without a secret.
  ASSERT_EQ(call("update_settings", R"({"apiSecretEnabled":false})").status, 200u);
  const auto restarted = call("restart_proxy");
  ASSERT_EQ(restarted.status, 200u) << restarted.body << logs();
  EXPECT_EQ(version_status(""), 200u);
  const auto chosen = call("set_current_node", Json{{"nodeId", ids[1]}}.dump());
  EXPECT_EQ(chosen.status, 200u) << chosen.body;
  EXPECT_EQ(Json::parse(testing::http_request(api, "GET", "/proxies/proxy").body).value("now", ""),
            "node-" + ids[1].get<std::string>().substr(0, 16));
  EXPECT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
