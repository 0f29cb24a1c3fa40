#include "commands/logs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/parse.hpp"
#include "log/app_log.hpp"
#include "log/credential_mask.hpp"
#include "support/fake_clock.hpp"
#include "support/json_read.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::commands {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::parse_value;
using testing::TempDir;

constexpr std::int64_t k_now_ms = 490'000LL * 3'600'000 + 60'000;

json::Value result_of(const CommandResult& r) {
  EXPECT_TRUE(r.has_value()) << r.error();
  return r ? *json::parse_json(*r) : json::Value();
}

std::vector<std::uint64_t> ids_of(const json::Value& page) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : page.at("entries")) ids.push_back(e.at("id").get<std::uint64_t>());
  return ids;
}

class ListAppLogs : public ::testing::Test {
 protected:
  json::Value list(std::string_view json_args) {
    auto read = read_list_app_logs_args(parse_value(json_args));
    EXPECT_TRUE(read.has_value()) << read.error();
    return result_of(list_app_logs(*read, &log_));
  }

  FakeClock clock_{k_now_ms};
  AppLog log_{{.clock = &clock_}};
};

TEST_F(ListAppLogs, AnswersTheNewest500OfInfoAndAboveWithTheNewestId) {
  for (int i = 0; i < 1200; ++i) log_.append(i % 2 ? LogLevel::Info : LogLevel::Debug, "app", "n");
  log_.append(LogLevel::Warn, "app", "w");
  log_.append(LogLevel::Trace, "app", "t");

  auto page = list("{}");
  auto ids = ids_of(page);
  ASSERT_EQ(ids.size(), 500u);
  EXPECT_EQ(ids.back(), 1201u);  // the warning; the trace entry after it does not match
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(ids.front(), 204u);  // 499 info entries (even ids 204..1200) before the warning
  EXPECT_EQ(page.at("cursor"), 1202u);
  EXPECT_EQ(ids_of(list(R"({"limit": 0})")), std::vector<std::uint64_t>{1201});
}

TEST_F(ListAppLogs, FiltersByLevelAndQuery) {
  log_.append(LogLevel::Info, "storage", "store saved");
  log_.append(LogLevel::Warn, "app", "Proxy alpha slow");
  log_.append(LogLevel::Error, "alpha_core", "exited");
  log_.append(LogLevel::Debug, "app", "alpha debug");

  struct Case {
    std::string_view args;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {R"({"minLevel": "  WARNING "})", {2, 3}},
      {R"({"minLevel": "loud"})", {1, 2, 3}},
      {R"({"minLevel": null, "query": null})", {1, 2, 3}},
      {R"({"minLevel": "trace"})", {1, 2, 3, 4}},
      {R"({"query": "ALPHA"})", {2, 3}},
      {R"({"query": "  \t"})", {1, 2, 3}},
      {R"({"query": "Alpha", "minLevel": "debug"})", {2, 3, 4}},
      {R"({"query": "nothing"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto page = list(c.args);
    EXPECT_EQ(ids_of(page), c.ids);
    EXPECT_EQ(page.at("cursor"), 4u);
  }
}

TEST_F(ListAppLogs, PagesForwardFromTheCursorWithoutRepeats) {
  for (int i = 0; i < 5; ++i) log_.append(LogLevel::Info, "app", "m");
  auto first = list(R"({"limit": 2})");
  EXPECT_EQ(ids_of(first), (std::vector<std::uint64_t>{4, 5}));
  const auto cursor = first.at("cursor").get<std::uint64_t>();

  auto same = list(R"({"afterId": )" + std::to_string(cursor) + "}");
  EXPECT_TRUE(ids_of(same).empty());
  EXPECT_EQ(same.at("cursor"), cursor);

  log_.append(LogLevel::Debug, "app", "hidden");
  log_.append(LogLevel::Debug, "app", "hidden");
  auto skipped = list(R"({"afterId": 5})");
  EXPECT_TRUE(ids_of(skipped).empty());
  EXPECT_EQ(skipped.at("cursor"), 7u);

  for (int i = 0; i < 3; ++i) log_.append(LogLevel::Error, "app", "e");
  auto part = list(R"({"afterId": 7, "limit": 2})");
  EXPECT_EQ(ids_of(part), (std::vector<std::uint64_t>{8, 9}));
  EXPECT_EQ(part.at("cursor"), 9u);
  EXPECT_EQ(ids_of(list(R"({"afterId": 9})")), std::vector<std::uint64_t>{10});
  EXPECT_EQ(ids_of(list(R"({"afterId": 1, "limit": 2})")), (std::vector<std::uint64_t>{2, 3}));
}

TEST_F(ListAppLogs, WritesEntriesInTheirFieldOrderAndKeepsIdsAfterClearing) {
  log_.append(LogLevel::Warn, "webview", "a\r\n\"b\"");
  auto text = list_app_logs({}, &log_);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"entries":[{"id":1,"ts_ms":)" + std::to_string(k_now_ms) +
                       R"(,"level":"warn","target":"webview","message":"a\r\n\"b\""}],"cursor":1})");

  EXPECT_EQ(clear_app_logs(&log_).value(), "null");
  EXPECT_EQ(*list_app_logs({}, &log_), R"({"entries":[],"cursor":1})");
}

TEST(LogFrontendEvent, LogsAsWebviewAtErrorUnlessToldAndCutsLongMessages) {
  FakeClock clock(k_now_ms);
  AppLog log({.clock = &clock});
  std::string long_message;
  for (int i = 0; i < 5000; ++i) long_message += i % 2 ? "\xE6\x97\xA5" : "a";  // mixes 1- and 3-byte characters

  auto no_level = read_log_frontend_event_args(parse_value(R"({"message": "x"})"));
  ASSERT_TRUE(no_level.has_value());
  EXPECT_EQ(log_frontend_event(*no_level, {}, &log).value(), "null");
  EXPECT_EQ(log_frontend_event({.level = "Debug", .message = long_message}, {}, &log).value(), "null");
  EXPECT_EQ(log_frontend_event({.level = "nonsense", .message = "y"}, {}, &log).value(), "null");

  auto page = log.query(LogLevel::Trace, 10, std::nullopt, std::nullopt);
  ASSERT_EQ(page.entries.size(), 3u);
  EXPECT_EQ(page.entries[0].level, LogLevel::Error);
  EXPECT_EQ(page.entries[0].target, "webview");
  EXPECT_EQ(page.entries[1].level, LogLevel::Debug);
  EXPECT_EQ(page.entries[1].message, long_message.substr(0, 2000 * 4));  // 4,000 characters
  EXPECT_EQ(page.entries[2].level, LogLevel::Error);
}

TEST(LogFrontendEvent, MasksShareLinksSubscriptionTokensAndTheRunningCredentials) {
  FakeClock clock(k_now_ms);
  AppLog log({.clock = &clock});
  set_running_credentials(std::make_shared<const CredentialMask>(std::vector<std::string>{"n0de-passw0rd"}));
  const std::vector<std::string> stored = {"http://127.0.0.1:9/link/PGPATHTOK9e8d7c/clash",
                                           "https://sub.example.com/api/v1/client/subscribe?flag=clash&key=k%2Fy7tok3n",
                                           "https://alice:s3cr3tpw@sub.example.org/list"};
  struct Case {
    std::string message, logged;
  };
  const Case cases[] = {
      {"fetch http://127.0.0.1:9/link/PGPATHTOK9e8d7c/clash failed", "fetch http://127.0.0.1:9/link/***/clash failed"},
      {"token PGPATHTOK9e8d7c expired", "token *** expired"},
      // The words of a path stay; the query's token, decoded, does not.
      {"GET /api/v1/client/subscribe 502; key k/y7tok3n", "GET /api/v1/client/subscribe 502; key ***"},
      {"login alice:s3cr3tpw refused", "login alice:*** refused"},
      {"Uncaught: fetch https://sub.example.com/api?token=abc123&x=1 failed",
       "Uncaught: fetch https://sub.example.com/api?*** failed"},
      // Old-style ss (method and password in Base64), vmess (Base64 JSON
      // with the UUID), any case of a scheme.
      {"bad link ss://YWVzLTEyOC1nY206cGFzc0AxLjIuMy40Ojg=#HK, then", "bad link ss://***, then"},
      {"import vmess://eyJ2IjoiMiIsImlkIjoiNmJhODVjNzktZjZhNi00MTBiIn0= failed", "import vmess://*** failed"},
      {"bad link TROJAN://pa55word@example.com:443#hk", "bad link TROJAN://***"},
      {"Error: node n0de-passw0rd refused", "Error: node *** refused"},
      // Masked before the cut: half a password is not kept either.
      {std::string(3995, 'a') + "n0de-passw0rd", std::string(3995, 'a') + "***"},
  };
  for (const auto& c : cases) log_frontend_event({.message = c.message}, stored, &log);
  set_running_credentials(nullptr);
  const auto page = log.query(LogLevel::Trace, 20, std::nullopt, std::nullopt);
  ASSERT_EQ(page.entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(page.entries[i].message, cases[i].logged);
}

TEST(LogCommandArgs, RejectsWrongTypesWithTheDispatchersTexts) {
  struct Case {
    std::string_view name;
    std::function<std::string(const json::Value&)> read;
    std::string_view args;
    std::string_view error;
  };
  const auto error_of = [](auto result) { return result ? std::string("<read>") : result.error(); };
  const Case cases[] = {
      {"negative limit", [&](const json::Value& a) { return error_of(read_list_app_logs_args(a)); },
       R"({"limit": -1})",
       "invalid args `limit` for command `list_app_logs`: invalid value: integer `-1`, expected u64"},
      {"fractional limit", [&](const json::Value& a) { return error_of(read_get_core_log_tail_args(a)); },
       R"({"limit": 1.5})",
       "invalid args `limit` for command `get_core_log_tail`: invalid type: floating point `1.5`, expected u64"},
      {"missing message", [&](const json::Value& a) { return error_of(read_log_frontend_event_args(a)); },
       R"({"level": "info"})", "command log_frontend_event missing required key message"},
      {"missing kind", [&](const json::Value& a) { return error_of(read_clear_core_log_args(a)); }, R"({})",
       "command clear_core_log missing required key kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.read(parse_value(c.args)), c.error);
  }
}

// The runtime's cores as a test lays them out.
class FakeCores final : public CoreLogAccess {
 public:
  std::optional<CoreLogRecord> main;
  std::vector<CoreLogRecord> sidecars;
  int locked = 0;

  void with_core_logs(
      const std::function<void(const CoreLogRecord*, std::span<const CoreLogRecord>)>& fn) override {
    ++locked;
    fn(main ? &*main : nullptr, sidecars);
  }
};

TEST(GetCoreLogTail, ReadsTheSidecarOfTheKindElseTheMainCore) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  const auto hour = static_cast<std::uint64_t>(k_now_ms / 3'600'000);
  dir.write("main/" + log_file_name("xray", hour), "m1\nm2\nm3\n");
  dir.write("side/" + log_file_name("mihomo", hour), "s1\ns2\n");
  FakeCores cores;
  cores.main = CoreLogRecord{.kind = "xray", .log_dir = dir / "main"};
  cores.sidecars = {CoreLogRecord{.kind = "mihomo"},  // no log: the next one of its kind is taken
                    CoreLogRecord{.kind = "mihomo", .log_dir = dir / "side"}};
  const auto main_path = (dir / "main" / log_file_name("xray", hour)).string();
  const auto side_path = (dir / "side" / log_file_name("mihomo", hour)).string();

  struct Case {
    std::string_view name;
    GetCoreLogTailArgs args;
    json::Value expected;
  };
  const Case cases[] = {
      {"no kind: main", {}, {{"path", main_path}, {"lines", {"m1", "m2", "m3"}}}},
      {"kind in capitals: main", {.limit = 0, .kind = "Xray"}, {{"path", main_path}, {"lines", {"m3"}}}},
      {"kind of the main core", {.limit = 2, .kind = "xray"}, {{"path", main_path}, {"lines", {"m2", "m3"}}}},
      {"sidecar", {.kind = "mihomo"}, {{"path", side_path}, {"lines", {"s1", "s2"}}}},
      {"kind that does not run", {.kind = "singbox"}, {{"path", nullptr}, {"lines", json::Value::array()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(result_of(get_core_log_tail(cores, c.args, clock)), c.expected);
  }
  EXPECT_EQ(cores.locked, 5);

  FakeCores none;
  EXPECT_EQ(get_core_log_tail(none, {}, clock).value(), R"({"path":null,"lines":[]})");

  // Lines an earlier run wrote unmasked are masked as they are shown.
  dir.write("main/" + log_file_name("xray", hour), "dial n0de-passw0rd\npassword=x1y2z3 uuid: 1234\n");
  set_running_credentials(std::make_shared<const CredentialMask>(std::vector<std::string>{"n0de-passw0rd"}));
  const auto masked = result_of(get_core_log_tail(cores, {}, clock));
  set_running_credentials(nullptr);
  EXPECT_EQ(masked, (json::Value{{"path", main_path}, {"lines", {"dial ***", "password=*** uuid: ***"}}}));
}

TEST(ClearCoreLog, EmptiesTheLogOfTheKindAndRefusesUnknownKinds) {
  TempDir dir;
  FakeClock clock(k_now_ms);
  FakeCores cores;
  cores.main = CoreLogRecord{.kind = "singbox", .log_file = dir.write("main.log", "main lines\n")};
  cores.sidecars = {CoreLogRecord{.kind = "xray", .log_file = dir.write("xray.log", "xray lines\n")}};

  auto unknown = clear_core_log(cores, {.kind = "sing-box"}, clock);
  EXPECT_EQ(unknown.error(), "unknown core kind: sing-box");
  EXPECT_EQ(cores.locked, 0);

  EXPECT_EQ(clear_core_log(cores, {.kind = "mihomo"}, clock).value(), "null");
  EXPECT_EQ(clear_core_log(cores, {.kind = "xray"}, clock).value(), "null");
  EXPECT_EQ(testing::read_file(dir / "xray.log"), "");
  EXPECT_EQ(testing::read_file(dir / "main.log"), "main lines\n");
  EXPECT_EQ(clear_core_log(cores, {.kind = "singbox"}, clock).value(), "null");
  EXPECT_EQ(testing::read_file(dir / "main.log"), "");

  fs::create_directory(dir / "folder.log");
  cores.main->log_file = dir / "folder.log";
  EXPECT_EQ(clear_core_log(cores, {.kind = "singbox"}, clock).error(),
            "core error: clear core log " + (dir / "folder.log").string() + ": Is a directory");
}

}  // namespace
}  // namespace brevanto::commands
