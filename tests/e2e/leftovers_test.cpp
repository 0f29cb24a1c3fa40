// What a run leaves that the next one must deal with: children of a core that
// outlived a killed program, secrets in a core's output, a data directory
// opened to others, and texts whose write was cut short.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "platform/leftover_groups.hpp"
#include "platform/process.hpp"
#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/other_user_listener.hpp"
#include "support/program_process.hpp"
#include "support/stand_in_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

namespace fs = std::filesystem;

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class Leftovers : public ProgramTest {
 protected:
  // A store with one node and the stand-in core, whose faults `faults` sets.
  void prepare(const nlohmann::json& faults, nlohmann::json settings = nlohmann::json::object()) {
    settings["mixed_port"] = testing::free_port();
    settings["api_port"] = testing::free_port();
    settings["api_secret_enabled"] = true;
    write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}}, std::move(settings));
    testing::make_stand_in_bin(root / "data");
    const auto control = root / "control.json";
    std::ofstream(control) << faults.dump();
    testing::set_stand_in_faults(root / "data" / "bin", control);
  }

  // The text of the core logs alone.
  std::string core_logs() const {
    std::string text;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(root / "data" / "logs", ec))
      if (f.path().filename().string().starts_with("sing-box")) text += testing::read_file(f.path());
    return text;
  }

  fs::path record() const { return root / "data" / "core-groups.json"; }
};

TEST_F(Leftovers, ACoresChildOutlivesAKilledRunOnlyUntilTheNextStartAndNothingElseIsEnded) {
  prepare({{"grandchild_port", 0}});
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  ASSERT_TRUE(fs::exists(record())) << logs();
  EXPECT_EQ(mode_of(record()), fs::perms::owner_read | fs::perms::owner_write);
  // A clean stop takes the core's entry out, and the record with it.
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_FALSE(fs::exists(record()));

  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  pid_t grandchild = 0;
  ASSERT_TRUE(testing::wait_until([&] {
    const auto text = core_logs();
    static const std::regex announced("grandchild (\\d+) listening");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), announced); it != std::sregex_iterator(); ++it)
      grandchild = std::stoi((*it)[1]);
    return grandchild != 0 && testing::process_alive(grandchild);
  })) << core_logs();

  // An unrelated process of ours, which a record from before its pid was
  // reused would name with another start time.
  auto launcher = platform::make_process_launcher();
  auto unrelated = launcher->spawn({.exe = "sleep", .args = {"120"}, .capture_output = false});
  ASSERT_TRUE(unrelated) << unrelated.error();
  const pid_t stranger = (*unrelated)->pid();

  p->signal(SIGKILL);
  ASSERT_TRUE(p->wait());
  ASSERT_TRUE(testing::process_alive(grandchild));  // nothing of the program ends it now

  auto groups = nlohmann::json::parse(testing::read_file(record()));
  const auto& mine = groups["groups"][0];
  groups["groups"].push_back({{"pid", stranger}, {"pgid", stranger}, {"start_ticks", 1}, {"boot_id", mine["boot_id"]}});
  std::ofstream(record()) << groups.dump();

  p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(grandchild); }));
  EXPECT_TRUE(testing::process_alive(stranger));
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_EQ(quit(*p), 0);
}

// A record naming a live process of the user's own that is not one of our
// cores (pid, group and start time all as recorded) ends nothing.
TEST_F(Leftovers, ARecordNamingAnotherProgramOfTheUserEndsNothing) {
  write_home_store({}, nlohmann::json::object());
  auto launcher = platform::make_process_launcher();
  auto sleeper = launcher->spawn({.exe = "sleep", .args = {"120"}, .capture_output = false});
  ASSERT_TRUE(sleeper) << sleeper.error();
  const pid_t pid = (*sleeper)->pid();
  const auto stamp = platform::process_stamp(pid);
  ASSERT_TRUE(stamp);
  ASSERT_EQ(stamp->pgid, pid);  // it leads its own group, as a core does
  fs::create_directories(root / "data");
  const nlohmann::json forged{
      {"pid", pid}, {"pgid", pid}, {"start_ticks", stamp->start_ticks}, {"boot_id", platform::boot_id()}};
  std::ofstream(record()) << nlohmann::json{{"groups", nlohmann::json::array({forged})}}.dump();

  auto p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_FALSE(fs::exists(record()));
  EXPECT_TRUE(testing::process_alive(pid));
  EXPECT_EQ(quit(*p), 0);
  EXPECT_TRUE(testing::process_alive(pid));
}

TEST_F(Leftovers, SecretsACorePrintsAreMaskedInTheCoreLog) {
  const std::string secret = "5ec7e75ec7e75ec7e75ec7e75ec7e7aa";
  prepare(
      {{"stdout_lines",
        {"GET /traffic?token=" + secret + " 101 Switching Protocols", "dial http://user:" + secret + "@127.0.0.1:9/",
         "Authorization: Bearer " + secret, "X-Api-Key=" + secret, "upstream key " + secret + " accepted"}},
       {"stderr_lines", {R"({"level":"debug","secret":")" + secret + R"("})"}}},
      {{"clash_api_secret", secret}});
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  EXPECT_TRUE(testing::wait_until([&] { return core_logs().find(R"("secret":"***"})") != std::string::npos; }))
      << core_logs();
  const auto text = core_logs();
  EXPECT_NE(text.find("GET /traffic?token=*** 101 Switching Protocols\n"), std::string::npos) << text;
  EXPECT_NE(text.find("dial http://***@127.0.0.1:9/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Authorization: Bearer ***\n"), std::string::npos) << text;
  // The program's own secret, whatever key stands before it (or none).
  EXPECT_NE(text.find("X-Api-Key=***\n"), std::string::npos) << text;
  EXPECT_NE(text.find("upstream key *** accepted\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  EXPECT_EQ(logs().find(secret), std::string::npos) << logs();
  EXPECT_EQ(quit(*p), 0);
  EXPECT_FALSE(fs::exists(record()));  // a quit stops the core cleanly
}

TEST_F(Leftovers, ANodesCredentialsAreMaskedInEveryLogWhateverPrintsThem) {
  const std::string password = "n0de-trojan-pa55";
  prepare({{"stdout_lines", {"outbound/trojan[HK 01]: auth " + password + " rejected", "password=hunter22-x"}}});
  write_home_store(
      {{"11111111111111111111111111111111", "HK 01", 1443, password}},
      {{"mixed_port", testing::free_port()}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  EXPECT_TRUE(testing::wait_until([&] { return core_logs().find("auth *** rejected\n") != std::string::npos; }))
      << core_logs();
  EXPECT_NE(core_logs().find("password=***\n"), std::string::npos) << core_logs();
  const auto tail = call("get_core_log_tail");
  EXPECT_NE(tail.body.find("auth *** rejected"), std::string::npos) << tail.body;
  // What the page reports of its own errors.
  EXPECT_EQ(call("log_frontend_event", R"({"message": "Uncaught: bad link trojan://)" + password +
                                           R"(@127.0.0.1:1443#HK from https://sub.example.com/home?token=abcdef123"})")
                .status,
            200u);
  const auto listed = call("list_app_logs", R"({"query": "uncaught"})");
  EXPECT_NE(listed.body.find("bad link trojan://*** from https://sub.example.com/home?***"), std::string::npos)
      << listed.body;
  for (const auto& text : {core_logs(), tail.body, listed.body, logs()}) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find("abcdef123"), std::string::npos) << text;
    EXPECT_EQ(text.find("hunter22"), std::string::npos) << text;
  }
  EXPECT_EQ(quit(*p), 0);
}

// A core that names a node's password in its complaint: no answer, status
// or log shows it, nor its JSON or percent-encoded spelling.
TEST_F(Leftovers, ACredentialACoreNamesReachesNoAnswerStatusOrLogInAnySpelling) {
  const std::string password = R"(QPW"x\y/8c7b)";
  const std::string spellings[] = {password, R"(QPW\"x\\y/8c7b)", "QPW%22x%5Cy%2F8c7b"};
  prepare({{"fail_check", "decode config: outbound tr1 password " + password + " invalid"}});
  write_home_store(
      {{"11111111111111111111111111111111", "HK 01", 1443, password}},
      {{"mixed_port", testing::free_port()}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto refused = call("start_proxy");
  EXPECT_GE(refused.status, 400u);
  EXPECT_NE(refused.body.find("password *** invalid"), std::string::npos) << refused.body;
  const auto status = call("get_proxy_status");
  EXPECT_NE(status.body.find("password *** invalid"), std::string::npos) << status.body;

  // Run, the core prints it inside JSON and inside a URL.
  std::ofstream(root / "control.json") << nlohmann::json{
      {"stdout_lines",
       {"config {\"pw\":\"" + spellings[1] + "\"}",
        "dial /p?k=" + spellings[2] +
            "&x ok"}}}.dump();
  testing::set_stand_in_faults(root / "data" / "bin", root / "control.json");
  ASSERT_EQ(call("start_proxy").status, 200u) << logs();
  EXPECT_TRUE(testing::wait_until([&] { return core_logs().find("dial /p?k=***&x ok") != std::string::npos; }))
      << core_logs();
  EXPECT_NE(core_logs().find(R"(config {"pw":"***"})"), std::string::npos) << core_logs();
  const auto tail = call("get_core_log_tail");
  const auto listed = call("list_app_logs", R"({"limit": 2000})");
  for (const auto& text : {refused.body, status.body, core_logs(), tail.body, listed.body, logs()})
    for (const auto& spelling : spellings)
      EXPECT_EQ(text.find(spelling), std::string::npos) << spelling << " in " << text;
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(Leftovers, AMixedPortOfAnotherUsersCopyIsNamedWithTheSettingToChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  prepare(nlohmann::json::object());
  const auto mixed = testing::free_port();
  write_home_store({{"11111111111111111111111111111111", "HK 01", 1443}},
                   {{"mixed_port", mixed}, {"api_port", testing::free_port()}, {"api_secret_enabled", true}});
  testing::OtherUsersListener other(mixed, 54321);  // a throwaway uid
  ASSERT_TRUE(other.listening());
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const auto started = call("start_proxy");
  EXPECT_GE(started.status, 400u);
  EXPECT_NE(started.body.find("port in use: port " + std::to_string(mixed) + " is held by a copy of Brevanto (pid "),
            std::string::npos)
      << started.body;
  EXPECT_NE(started.body.find(") of another user (uid 54321); choose another mixed port in Settings › Ports"),
            std::string::npos)
      << started.body;
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(Leftovers, AnOpenDataDirectoryIsClosedAndCutTextWritesAreRemoved) {
  write_home_store({}, nlohmann::json::object());
  const auto texts = root / "data" / "subscriptions";
  fs::create_directories(texts);
  std::ofstream(texts / "sub-home.txt") << "trojan://pw@127.0.0.1:1443#HK\n";
  std::ofstream(texts / "sub-home.txt.Ab12Cd.tmp") << "trojan://pw@127.0.0.1:1443#H";
  std::ofstream(texts / "sub-new.txt.tmp") << "trojan://";  // an older version's name
  std::ofstream(texts / "notes.tmp") << "not ours";
  // What a kill leaves of the other atomic writes, beside files that only
  // look like such temporaries.
  const std::pair<std::string, bool> written_temporaries[] = {
      {"config/active.json.Xy12Zw.tmp", true},
      {"config/backup/1700000000.json.Q1w2E3.tmp", true},
      {"data/rules/geosite-cn.list.a9B8c7.tmp", true},
      {"data/store.json.R4t5Y6.tmp", true},
      {"config/chain-diag-0123456789ab.json", true},  // a diagnosis a kill cut short
      {"config/active.json", false},
      {"config/my-notes.tmp", false},
      {"data/rules/geosite-cn.list.a9-8c7.tmp", false},
  };
  for (const auto& [left, removed] : written_temporaries) {
    fs::create_directories((root / "data" / left).parent_path());
    std::ofstream(root / "data" / left) << "{";
  }
  const auto open = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  fs::permissions(root / "data", open);
  fs::permissions(root, open);

  auto p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_EQ(mode_of(root / "data"), fs::perms::owner_all);
  EXPECT_EQ(mode_of(root), open);  // the folder above is not ours to change
  EXPECT_FALSE(fs::exists(texts / "sub-home.txt.Ab12Cd.tmp"));
  EXPECT_FALSE(fs::exists(texts / "sub-new.txt.tmp"));
  EXPECT_TRUE(fs::exists(texts / "sub-home.txt"));
  EXPECT_TRUE(fs::exists(texts / "notes.tmp"));
  for (const auto& [left, removed] : written_temporaries) {
    SCOPED_TRACE(left);
    EXPECT_EQ(fs::exists(root / "data" / left), !removed);
  }
  EXPECT_EQ(quit(*p), 0);
}

// Without a usable runtime folder the running copy listens in the data
// directory, whose lock decides whether another copy runs. Alone, a start
// removes the texts no stored subscription names (a kill between writing a
// pasted text and storing its subscription leaves one) and cut writes; a
// later launch beside the running copy hands over and leaves them to it.
TEST_F(Leftovers, WithoutARuntimeFolderTheDataDirectoryLockDecidesWhatALeftoverIs) {
  write_home_store({}, nlohmann::json::object());
  extra_env = {{"XDG_RUNTIME_DIR", (root / "no-such-folder").string()}};
  const auto texts = root / "data" / "subscriptions";
  fs::create_directories(texts);
  std::ofstream(texts / "sub-home.txt") << "trojan://pw@127.0.0.1:1443#HK\n";
  std::ofstream(texts / "sub-pasted.txt") << "trojan://secret@127.0.0.1:1443#never-stored\n";
  std::ofstream(texts / "sub-home.txt.Ab12Cd.tmp") << "trojan://pw@127.0.0.1:1443#H";

  auto p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_EQ(mode_of(root / "data" / "instance"), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(texts / "sub-home.txt"));
  EXPECT_FALSE(fs::exists(texts / "sub-pasted.txt"));
  EXPECT_FALSE(fs::exists(texts / "sub-home.txt.Ab12Cd.tmp"));

  std::ofstream(texts / "sub-other.txt") << "trojan://pw@127.0.0.1:1443#written-by-the-first-copy\n";
  std::ofstream(texts / "sub-other.txt.Zz98Yy.tmp") << "trojan://";
  auto [status, out] = testing::run_program(launch({"--headless"}));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "http://127.0.0.1:" + std::to_string(attached.port) + "/#secret=" + attached.secret + "\n");
  EXPECT_TRUE(fs::exists(texts / "sub-other.txt"));
  EXPECT_TRUE(fs::exists(texts / "sub-other.txt.Zz98Yy.tmp"));
  EXPECT_EQ(quit(*p), 0);
}

// A kill after a pasted list's text is written and before its subscription
// is saved leaves the text, credentials included, with no subscription to
// name it; the next start removes it, and keeps the texts the store names.
TEST_F(Leftovers, AKillWhileAListIsPastedLeavesNoTextPastTheNextStart) {
  write_home_store({}, nlohmann::json::object());
  const auto texts = root / "data" / "subscriptions";
  fs::create_directories(texts);
  std::ofstream(texts / "sub-home.txt") << "trojan://pw@127.0.0.1:1443#HK\n";
  // Enough links that the store's save takes a while after the text stands.
  std::string links;
  for (int i = 0; i < 3000; ++i)
    links += "trojan://secret" + std::to_string(i) + "@127.0.0.1:1443#N" + std::to_string(i) + "\n";
  const auto stored_texts = [&] {
    std::set<std::string> names{"sub-home.txt"};
    const auto store = nlohmann::json::parse(testing::read_file(root / "data" / "data" / "store.json"));
    for (const auto& subscription : store["subscriptions"])
      names.insert(subscription["id"].get<std::string>() + ".txt");
    return names;
  };
  const auto orphans = [&] {
    std::vector<std::string> out;
    const auto named = stored_texts();
    for (const auto& entry : fs::directory_iterator(texts)) {
      const auto name = entry.path().filename().string();
      if (name.ends_with(".txt") && !named.contains(name)) out.push_back(name);
    }
    return out;
  };

  // The kill lands between the text's rename and the store's save; should a
  // round's save win the race, another round pastes again.
  bool orphaned = false;
  for (int round = 0; round < 3 && !orphaned; ++round) {
    auto p = start();
    ASSERT_TRUE(p && attached.port);
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, texts.c_str(), IN_MOVED_TO), 0);
    std::thread paste([&, port = attached.port, secret = attached.secret] {
      (void)testing::invoke(port, secret, "add_subscription_text",
                            nlohmann::json{{"name", "pasted " + std::to_string(round)}, {"content", links}}.dump());
    });
    bool text_written = false;
    alignas(inotify_event) char buffer[4096];
    pollfd ready{watch, POLLIN, 0};
    while (!text_written && ::poll(&ready, 1, 10'000) == 1) {
      const auto n = ::read(watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name).ends_with(".txt")) text_written = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    p->signal(SIGKILL);
    ASSERT_TRUE(p->wait());
    paste.join();
    ::close(watch);
    ASSERT_TRUE(text_written);
    orphaned = !orphans().empty();
  }
  ASSERT_TRUE(orphaned) << "no kill landed between the text and the store's save";

  auto p = start();
  ASSERT_TRUE(p && attached.port);
  EXPECT_EQ(orphans(), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(texts / "sub-home.txt"));
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
