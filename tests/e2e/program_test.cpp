/*
 * Drives the built program from outside as a child process and judges it by its output, exit
 * status, files and bridge answers. A test that needs a running copy calls start(), which leaves
 * the port and secret in attached, sends commands with call() and ends with quit(), whose result
 * is the exit status. Launches expected to end by themselves go through run_program(launch(...)),
 * which gives back status and standard output; standard error is read from stderr.txt under root.
 * Stores and extra_env have to be in place before the launch that should see them, and a later
 * start() overwrites attached.
 */
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>

#include "json/parse.hpp"
#include "program_fixture.hpp"

namespace brevanto::e2e {
namespace {

TEST_F(ProgramTest, AnswersCommandsOverTheBridge) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);

  // An empty queue is answered with JSON null, not with an empty array; the same holds after
  // clear_pending_import_urls.
  EXPECT_EQ(call("peek_pending_import_urls").body, "null");
  EXPECT_EQ(call("diagnose_network").body, R"({"issues":[]})");
  auto path = call("get_app_install_path");
  EXPECT_EQ(path.status, 200u);
  // The body is a JSON string, so it is parsed before the comparison. canonical() resolves links
  // and dot segments, so a build path spelled another way still compares equal.
  EXPECT_EQ(json::parse_json(path.body)->get<std::string>(),
            std::filesystem::canonical(testing::program_under_test(BREVANTO_BUILT_PROGRAM)).string());
  // The mode is normalised before it is stored: " SIMPLE", with its leading space and capitals,
  // reaches the file as "simple".
  EXPECT_EQ(call("set_ui_mode_pref", R"({"mode":" SIMPLE"})").body, "null");
  EXPECT_EQ(testing::read_file(root / "data" / "data" / "ui_mode"), "simple");

  struct Case {
    std::string_view name, command, args;
    unsigned status;
    std::string_view body;
  };
  // Error bodies are JSON strings too, so the expected texts include the outer quotes. An unknown
  // name gives 404, and names are case-sensitive; a known command with a missing or mistyped
  // argument gives 400.
  const Case cases[] = {
      {"unknown command", "start_the_engines", "{}", 404, R"("command start_the_engines not found")"},
      {"name with a capital", "Peek_pending_import_urls", "{}", 404, R"("command Peek_pending_import_urls not found")"},
      {"missing argument", "set_ui_mode_pref", "{}", 400, R"("command set_ui_mode_pref missing required key mode")"},
      {"argument of the wrong type", "set_ui_mode_pref", R"({"mode":true})", 400,
       R"("invalid args `mode` for command `set_ui_mode_pref`: invalid type: boolean `true`, expected a string")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = call(c.command, std::string(c.args));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }

  // This request passes no Authorization header and still gets 200: the page itself loads without
  // the secret, while the commands under /invoke demand it.
  auto page = testing::http_request(attached.port, "GET", "/");
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.header("Content-Security-Policy").has_value());

  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(p->read_rest(), "");  // the address line was the only output
}

TEST_F(ProgramTest, RefusesCallersWithoutTheSecretOrFromAnotherSite) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  const std::string auth = "Bearer " + attached.secret;
  const std::string port = std::to_string(attached.port);
  struct Case {
    std::string_view name;
    testing::Headers headers;
    unsigned status;
  };
  // Both foreign cases carry the right secret, so their 403 can come only from the Origin or Host
  // check. The first case has no foreign header, so its 401 is about the secret alone.
  const Case cases[] = {
      {"no secret", {}, 401},
      {"foreign Origin", {{"Authorization", auth}, {"Origin", "https://evil.example"}}, 403},
      {"foreign Host", {{"Authorization", auth}, {"Host", "evil.example:" + port}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The command is one that writes a file when it runs. A request that was refused in its status
    // but executed anyway would be caught by the ui_mode check after the loop.
    auto reply = testing::http_request(attached.port, "POST", "/invoke/set_ui_mode_pref", R"({"mode":"simple"})",
                                       c.headers);
    EXPECT_EQ(reply.status, c.status);
  }
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "data" / "ui_mode"));  // nothing ran

  testing::WsClient silent;
  ASSERT_TRUE(silent.connect(attached.port));
  // Waiting 8 s outlasts the 5 s limit, so the empty read should come from the server closing the
  // socket; closed() then tells that apart from a plain timeout.
  EXPECT_FALSE(silent.read(std::chrono::seconds(8)).has_value());
  EXPECT_TRUE(silent.closed());  // closed within the 5 s the secret is waited for
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramTest, ASyncCommandAnswersWhileASlowAsyncOneRuns) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // Taken before the slow call begins, so the 3000 ms lower bound at the end covers the whole
  // sleep.
  const auto begin = std::chrono::steady_clock::now();
  // std::launch::async forces a thread of its own. Under the default policy the call could be
  // deferred until get(), and the two commands would not overlap.
  auto slow = std::async(std::launch::async, [&] { return call("debug_sleep", R"({"ms":3000})"); });
  // Gives the slow command time to reach the program first. About 2800 ms of its sleep are then
  // left for the quick one to answer in.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto quick = call("peek_pending_import_urls");
  EXPECT_EQ(quick.body, "null");
  // A zero wait just polls: timeout means the slow call is still unanswered at the moment the
  // quick one has returned.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the quick one waited for it";
  EXPECT_EQ(slow.get().body, "null");
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(3000));
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramTest, ASecondLaunchWithALinkReachesTheFirstOnesPage) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  testing::WsClient ws;
  ASSERT_TRUE(ws.connect(attached.port));
  // The socket has to be authenticated before the second launch, so that the first copy has a page
  // to send the event to.
  ASSERT_TRUE(ws.authenticate(attached.secret).has_value());

  const std::string link = "clash://install-config?url=https%3A%2F%2Fsub.example%2Fs&name=Home";
  auto [second, out] = testing::run_program(launch({link}));
  EXPECT_EQ(second, 0);
  EXPECT_EQ(out, "");  // the second copy never serves

  auto event = ws.read();
  ASSERT_TRUE(event.has_value());
  // The link holds no character that JSON escapes, so it can be pasted into the expected text
  // unchanged.
  EXPECT_EQ(*event, R"({"event":"deep-link-urls","payload":[")" + link + R"("]})");
  // Sending the event does not take the link off the queue, so a page that missed it can still
  // find it here. It stays until clear_pending_import_urls.
  EXPECT_EQ(call("peek_pending_import_urls").body, "[\"" + link + "\"]");

  auto [plain, plain_out] = testing::run_program(launch({}));  // no link: only brings the window forward
  EXPECT_EQ(plain, 0);
  // A launch without a link neither adds an entry nor drops the one waiting.
  EXPECT_EQ(call("peek_pending_import_urls").body, "[\"" + link + "\"]");
  EXPECT_EQ(call("clear_pending_import_urls").body, "null");
  EXPECT_EQ(call("peek_pending_import_urls").body, "null");
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(ProgramTest, ASecondHeadlessLaunchPrintsTheRunningCopysAddress) {
  auto p = start();
  ASSERT_TRUE(p && attached.port);
  // The secret stands in the URL fragment, which a browser keeps to itself and does not send with
  // the request for the page.
  const std::string line = "http://127.0.0.1:" + std::to_string(attached.port) + "/#secret=" + attached.secret + "\n";
  auto [second, out] = testing::run_program(launch({"--headless"}));
  EXPECT_EQ(second, 0);
  EXPECT_EQ(out, line);
  // Another kind of second launch still prints nothing.
  auto [plain, plain_out] = testing::run_program(launch({}));
  EXPECT_EQ(plain, 0);
  EXPECT_EQ(plain_out, "");
  EXPECT_EQ(quit(*p), 0);
}

// Two copies on one data folder, as a second login, an ssh session or su
// to the same user start them: whatever runtime folder the second has
// (another one, or none), it hands its launch to the first and never
// serves; a first copy it cannot reach ends it naming the data folder and
// the first's pid. The first keeps every edit.
TEST_F(ProgramTest, ASecondCopyOnTheSameDataNeverServesBesideTheFirst) {
  // Written before start() so that the first copy loads these two nodes. Their ids are read back
  // through the bridge below rather than assumed.
  write_home_store({{"n0", "node0", 1080}, {"n1", "node1", 1081}}, nlohmann::json::object());
  for (const auto* folder : {"run-a", "run-b"}) std::filesystem::create_directories(root / folder);
  extra_env = {{"XDG_RUNTIME_DIR", (root / "run-a").string()}};
  auto first = start();
  ASSERT_TRUE(first && attached.port);
  const std::string address = "http://127.0.0.1:" + std::to_string(attached.port) + "/#secret=" + attached.secret + "\n";
  std::vector<std::string> ids;
  for (const auto& row : nlohmann::json::parse(call("list_all_nodes").body)) ids.push_back(row["id"].get<std::string>());
  ASSERT_EQ(ids.size(), 2u);
  const auto rename = [&](const std::string& id, const std::string& name) {
    return call("rename_node", nlohmann::json{{"id", id}, {"name", name}}.dump()).status;
  };
  ASSERT_EQ(rename(ids[0], "renamed-by-A"), 200u);

  // In the second case nullopt stands for a launch without XDG_RUNTIME_DIR. Neither launch can
  // find the first copy through its own runtime folder, so the meeting point has to come from the
  // shared data folder.
  const std::pair<const char*, std::optional<std::string>> runtime_folders[] = {
      {"another runtime folder", (root / "run-b").string()}, {"no runtime folder", std::nullopt}};
  for (const auto& [name, folder] : runtime_folders) {
    SCOPED_TRACE(name);
    extra_env = {{"XDG_RUNTIME_DIR", folder}};
    auto [status, out] = testing::run_program(launch({"--headless"}));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, address);  // the first copy's address: the second printed none of its own
  }

  // Find the first copy's socket file and delete it. The first copy goes on running, but a later
  // launch has no path left by which to hand over, which is the unreachable case.
  std::filesystem::path socket;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root / "run-a"))
    if (entry.path().extension() == ".sock") socket = entry.path();
  ASSERT_FALSE(socket.empty());
  std::filesystem::remove(socket);
  extra_env = {{"XDG_RUNTIME_DIR", (root / "run-b").string()}};
  auto [status, out] = testing::run_program(launch({"--headless"}));
  // Unable to hand over, the launch fails with status 1 instead of serving the same data; standard
  // output stays empty and the reason goes to standard error.
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  const auto said = testing::read_file(root / "stderr.txt");
  EXPECT_NE(said.find("another copy (pid " + std::to_string(first->pid()) + ") uses the data folder " +
                      (root / "data").string()),
            std::string::npos)
      << said;

  // An edit made after the failed launch shows that the first copy still works and still owns the
  // store.
  ASSERT_EQ(rename(ids[1], "renamed-by-A-again"), 200u);
  EXPECT_EQ(quit(*first), 0);
  // Read after quit(), when the first copy can no longer write. The map makes the comparison
  // independent of the order of nodes in the file.
  const auto stored = nlohmann::json::parse(testing::read_file(root / "data" / "data" / "store.json"));
  std::map<std::string, std::string> names;
  for (const auto& node : stored["nodes"]) names[node["id"].get<std::string>()] = node["name"].get<std::string>();
  EXPECT_EQ(names, (std::map<std::string, std::string>{{ids[0], "renamed-by-A"}, {ids[1], "renamed-by-A-again"}}));
}

// The command line answers without starting anything: help and version on
// standard output with status 0, a bad option on standard error with the
// usage and status 2. No data folder is made.
TEST_F(ProgramTest, TheCommandLineAnswersHelpVersionAndBadOptionsWithoutStarting) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string_view out;  // standard output begins with it; empty: prints nothing
    std::string_view err;  // standard error holds it; empty: prints nothing
  };
  // Options are judged from left to right: in "-x --help" the unknown option comes first and wins
  // with status 2, while "--headless --help" reaches the help. 70000 is refused because a port
  // ends at 65535.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: brevanto [OPTION]... [URL]\n", ""},
      {{"-h"}, 0, "Usage: brevanto [OPTION]... [URL]\n", ""},
      {{"--headless", "--help"}, 0, "Usage: brevanto", ""},
      {{"--version"}, 0, "Brevanto 1.", ""},
      {{"-v"}, 0, "Brevanto 1.", ""},
      {{"--frobnicate"}, 2, "", "brevanto: unknown option: --frobnicate\n\nUsage: brevanto"},
      {{"-x", "--help"}, 2, "", "brevanto: unknown option: -x\n"},
      {{"--bridge-port"}, 2, "", "brevanto: --bridge-port needs a port number\n\nUsage:"},
      {{"--bridge-port", "70000"}, 2, "", "brevanto: --bridge-port: not a port number: 70000\n"},
  };
  for (const auto& c : cases) {
    std::string what;
    for (const auto& a : c.args) what += a + " ";
    SCOPED_TRACE(what);
    // Removes the previous case's output, so that what is read below belongs to this launch.
    std::filesystem::remove(root / "stderr.txt");
    auto [status, out] = testing::run_program(launch(c.args));
    EXPECT_EQ(status, c.status);
    const auto err = testing::read_file(root / "stderr.txt");
    // Emptiness needs its own check: any text starts with an empty string, and find("") succeeds
    // at position 0, so the general checks would pass whatever was printed.
    if (c.out.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(out.starts_with(c.out)) << out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
  }
  // Checked once after the loop, so it covers every case above, the failing ones included.
  EXPECT_FALSE(std::filesystem::exists(root / "data" / "data")) << "a command-line answer started the program";
  auto [status, help] = testing::run_program(launch({"--help"}));
  EXPECT_EQ(status, 0);
  EXPECT_NE(help.find("  --bridge-port N\n"), std::string::npos) << help;
  EXPECT_NE(help.find("bin/sing-box"), std::string::npos) << "the help says where a core placed by hand goes";
}

// The program users run allocates through jemalloc with the program's own
// settings (asked to, jemalloc prints its options at exit), and MALLOC_CONF
// in the environment wins over them. A sanitizer build keeps the
// sanitizer's allocator and prints nothing.
TEST_F(ProgramTest, TheAllocatorRunsWithTheProgramsSettingsUnlessTheEnvironmentGivesOthers) {
  // conf goes in front of the printing options, so a non-empty one must end with a comma:
  // "narenas:3," becomes "narenas:3,stats_print:true,...". The letters in stats_print_opts switch
  // off sections of the statistics and leave the opt. lines.
  const auto options_printed = [&](const std::string& conf) {
    std::filesystem::remove(root / "stderr.txt");
    auto l = launch({"--version"});
    l.env.push_back({"MALLOC_CONF", conf + "stats_print:true,stats_print_opts:mdablxe"});
    EXPECT_EQ(testing::run_program(l).first, 0);
    return testing::read_file(root / "stderr.txt");
  };
  const auto own = options_printed("");
  // The missing options line is what identifies a build without jemalloc, so the test is skipped
  // there rather than failed.
  if (own.find("opt.narenas") == std::string::npos) GTEST_SKIP() << "a build without jemalloc (a sanitizer's)";
  // The newline or space after a number is part of the match: without it "16" would also accept
  // 160, and "0" any value beginning with 0.
  EXPECT_NE(own.find("opt.narenas: 16\n"), std::string::npos) << own;
  EXPECT_NE(own.find("opt.muzzy_decay_ms: 0 "), std::string::npos) << own;
  EXPECT_NE(own.find("opt.tcache_nslots_small_max: 32\n"), std::string::npos) << own;
  const auto given = options_printed("narenas:3,muzzy_decay_ms:5000,");
  EXPECT_NE(given.find("opt.narenas: 3\n"), std::string::npos) << given;
  EXPECT_NE(given.find("opt.muzzy_decay_ms: 5000 "), std::string::npos) << given;
}

TEST_F(ProgramTest, ALaunchLinkIsQueuedForThePage) {
  auto p = start({"--headless", "sing-box://import-remote-profile?url=https%3A%2F%2Fa.example"});
  ASSERT_TRUE(p && attached.port);
  // The link came in before a page was connected, so it has to wait in the queue, still
  // percent-encoded as it was given.
  EXPECT_EQ(call("peek_pending_import_urls").body, R"(["sing-box://import-remote-profile?url=https%3A%2F%2Fa.example"])");
  EXPECT_EQ(quit(*p), 0);
  EXPECT_EQ(count(logs(), "queued 1 startup URL(s)"), 1u);
}

TEST_F(ProgramTest, QuitSignalsEndTheProgramCleanlyOnce) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    // The counts below expect exactly one line per run, so output from the previous signal's round
    // must not remain.
    std::filesystem::remove(root / "stderr.txt");
    std::filesystem::remove_all(root / "data" / "logs");  // each run appends to the hour's file
    auto p = start();
    ASSERT_TRUE(p && attached.port);
    p->signal(sig);
    p->signal(sig);  // a second signal while quitting changes nothing
    EXPECT_EQ(p->wait(), 0);
    const auto text = logs();
    // The two counts work together: one quitting line in total, and that one names a signal. A
    // second quit for another reason would raise the first count to 2.
    EXPECT_EQ(count(text, "quitting: "), 1u) << text;
    EXPECT_EQ(count(text, "quitting: SIG"), 1u) << text;
    // The instance socket is gone: the next launch is a first copy again.
    std::size_t sockets = 0;
    // directory_iterator throws on a missing folder, so this also requires that the folder itself
    // outlives the program.
    for (const auto& f : std::filesystem::directory_iterator(root / "run" / "com.brevanto.proxy")) {
      sockets += f.path().extension() == ".sock";
    }
    EXPECT_EQ(sockets, 0u);
  }
}

TEST_F(ProgramTest, AFailedStartUpExitsWithOneAndWritesNothing) {
  // A data directory that cannot be made: a file stands where it should be.
  const auto blocker = root / "blocked";
  { std::ofstream(blocker) << "keep me"; }
  auto [status, out] = testing::run_program(launch({"--headless"}, blocker));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(testing::read_file(blocker), "keep me");
  const auto text = logs();
  // The Chinese texts say that Brevanto failed to start, and name the data directory.
  EXPECT_NE(text.find("Brevanto 启动失败"), std::string::npos) << text;
  EXPECT_NE(text.find("数据目录：" + blocker.string()), std::string::npos) << text;

  // A store that exists but cannot be read.
  const auto data = root / "data";
  // A directory named store.json exists but cannot be read as a file, so the load fails with an io
  // error whatever permissions the test's user has.
  std::filesystem::create_directories(data / "data" / "store.json");
  { std::ofstream(data / "data" / "store.json" / "inside") << "x"; }
  auto [status2, out2] = testing::run_program(launch({"--headless"}, data));
  EXPECT_EQ(status2, 1);
  EXPECT_EQ(out2, "");
  // The file inside is untouched and no backup appears: a store that failed to load is not
  // replaced by a new one.
  EXPECT_EQ(testing::read_file(data / "data" / "store.json" / "inside"), "x");
  EXPECT_NE(logs().find("load app store failed: io error: "), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(data / "data" / "store.backup.json"));
}

TEST_F(ProgramTest, TheBridgePortAndSoThePagesOriginSurviveARestart) {
  auto first = start();
  ASSERT_TRUE(first && attached.port);
  // Copied because the next start() overwrites attached. A browser ties a page's storage to its
  // origin, port included, which is why the number matters.
  const auto kept = attached.port;
  EXPECT_EQ(quit(*first), 0);

  auto again = start();
  ASSERT_TRUE(again);
  EXPECT_EQ(attached.port, kept);
  EXPECT_EQ(quit(*again), 0);

  // Another program holds the port: this launch moves, and keeps the new port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kept);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Keeps the port occupied until holder is closed, after the moved copy has quit.
  ASSERT_EQ(::listen(holder, 1), 0);
  auto moved = start();
  ASSERT_TRUE(moved);
  const auto new_port = attached.port;
  EXPECT_NE(new_port, kept);
  EXPECT_EQ(quit(*moved), 0);
  ::close(holder);

  // The old port is free again by now. Getting new_port shows that the move was remembered, not
  // just made for one run.
  auto after = start();
  ASSERT_TRUE(after);
  EXPECT_EQ(attached.port, new_port);
  EXPECT_EQ(quit(*after), 0);
}

TEST_F(ProgramTest, ABridgePortGivenOnTheCommandLineHolds) {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The address has port 0, so the kernel picks a free one, and getsockname() reads back which.
  // The probe is closed before the launch so that the program can bind it.
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto free_port = ntohs(addr.sin_port);
  ::close(probe);

  auto p = start({"--headless", "--bridge-port", std::to_string(free_port)});
  ASSERT_TRUE(p);
  EXPECT_EQ(attached.port, free_port);

  // While that copy holds it, a copy with another data directory cannot have
  // the port it was told to use, and says so.
  const auto other = root / "other-data";
  // The separate data folder makes this an independent copy, not a second launch that would be
  // handed over. A remembered port may move when taken; one given on the command line ends the
  // launch with status 1.
  auto [status, out] = testing::run_program(launch({"--headless", "--bridge-port", std::to_string(free_port)}, other));
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_NE(logs().find("address in use: 127.0.0.1:" + std::to_string(free_port)), std::string::npos);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
