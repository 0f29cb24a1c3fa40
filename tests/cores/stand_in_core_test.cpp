#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "support/core_run.hpp"
#include "support/bridge_client.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/stand_in_core.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A raw TCP connection to 127.0.0.1 and the port.
platform::UniqueFd dial(std::uint16_t port) {
  // A failed socket() needs no check of its own: its -1 goes into connect(), which fails too, and
  // the caller gets an empty descriptor.
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Port and address go in network byte order; on a little-endian machine port 8080 (0x1F90) would
  // otherwise be dialled as 0x901F, which is 36895.
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  // Five seconds without data make recv return -1, so a relay that stays silent fails the test
  // instead of hanging it.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads until at least `at_least` bytes have come. The result can be longer, as one recv takes up
// to 4096 bytes, or shorter when the peer closes, an error occurs or the receive timeout passes,
// so callers judge the content and not just that the call returned.
std::string receive(int fd, std::size_t at_least) {
  std::string out;
  char buf[4096];
  while (out.size() < at_least) {
    const auto n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The header form of the controller's secret. The WebSocket tests mostly put it in the `token`
// query parameter instead, and both forms have to work.
Headers bearer(const std::string& secret) { return {{"Authorization", "Bearer " + secret}}; }

// Shared ground for the tests below. gtest builds a new fixture for every test, so files and
// binaries are not carried over from one to the next, and a test's local CoreRun objects are
// destroyed before the directory and the launcher they were started with.
class StandInCore : public ::testing::Test {
 protected:
  StandInCore() : bin(make_stand_in_bin(dir.path())), launcher(platform::make_process_launcher()) {}

  // Runs `name` with arguments; STAND_IN_CORE_CONTROL points at `faults`
  // (written as the control file) when given.
  std::unique_ptr<CoreRun> start(const std::string& name, std::vector<std::string> args, const Json& faults = nullptr) {
    // The working directory is the temporary one, so a relative argument such as "c.json" finds
    // the file that dir.write put there. Returning does not mean the core is ready: callers wait
    // for an output line or for the exit.
    platform::SpawnRequest req{.exe = bin / name, .args = std::move(args), .cwd = dir.path()};
    // The default nullptr becomes a JSON null, which leaves the variable unset. Any other value is
    // written to the same control.json, replacing the faults of an earlier start in the same test.
    if (!faults.is_null()) req.extra_env = {{"STAND_IN_CORE_CONTROL", dir.write("control.json", faults.dump()).string()}};
    return std::make_unique<CoreRun>(*launcher, req);
  }

  // A small but complete sing-box document, returned as text so that a test can write it as it is
  // or parse it and change a field first. An empty secret leaves the controller open to requests
  // without credentials.
  std::string singbox_config(std::uint16_t mixed, std::uint16_t probe, std::uint16_t controller,
                             const std::string& secret = "s3cret") {
    // Traffic from mixed-in matches no rule and falls to the selector "proxy", whose first member
    // node-a is in use until a PUT changes it; probe-in goes to node-b and asks for a user. The
    // extra braces around the single rule matter: without them nlohmann would read the list of
    // pairs as one object instead of an array holding one.
    return Json{{"inbounds",
                 {{{"type", "mixed"}, {"tag", "mixed-in"}, {"listen", "127.0.0.1"}, {"listen_port", mixed}},
                  {{"type", "mixed"},
                   {"tag", "probe-in"},
                   {"listen", "127.0.0.1"},
                   {"listen_port", probe},
                   {"users", {{{"username", "probe"}, {"password", "pw"}}}}}}},
                {"outbounds",
                 {{{"type", "selector"}, {"tag", "proxy"}, {"outbounds", {"node-a", "node-b"}}},
                  {{"type", "shadowsocks"}, {"tag", "node-a"}},
                  {{"type", "vmess"}, {"tag", "node-b"}},
                  {{"type", "direct"}, {"tag", "direct"}},
                  {{"type", "block"}, {"tag", "block"}}}},
                {"route", {{"final", "proxy"}, {"rules", {{{"inbound", {"probe-in"}}, {"outbound", "node-b"}}}}}},
                {"experimental",
                 {{"clash_api", {{"external_controller", "127.0.0.1:" + std::to_string(controller)}, {"secret", secret}}}}}}
        .dump();
  }

  // Declared before `bin` because members are initialised in this order and `bin` is made from
  // dir.path(). Destruction runs the other way, so the directory goes last.
  TempDir dir;
  std::filesystem::path bin;
  std::unique_ptr<platform::ProcessLauncher> launcher;
};

// The three cores ask for their version in different ways: a subcommand, a long flag and a short
// one. The output is read after the exit, so CoreRun must keep lines that arrived while the
// process was alive.
TEST_F(StandInCore, VersionModesPrintARealisticFirstLine) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"sing-box", "version", "sing-box version 1.11.0"},
      {"xray", "-version", "Xray 25.1.1 (Xray, Penetrates Everything.)"},
      {"mihomo", "-v", "Mihomo Meta v1.19.0"}};
  for (const auto& [name, arg, first] : cases) {
    auto run = start(name, {arg});
    ASSERT_TRUE(run->started()) << run->error();
    auto status = run->wait_exit();
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success()) << name;
    EXPECT_TRUE(run->wait_out(first, 2s).starts_with(first)) << name;
  }
  // The flag that mihomo accepts is a usage error under the sing-box name, which shows that the
  // name the binary runs under picks its argument syntax. Code 2 sets this apart from the 1 of a
  // failed check.
  auto bad = start("sing-box", {"-v"});
  EXPECT_EQ(bad->wait_exit()->code, 2);
}

TEST_F(StandInCore, CheckModeRefusesWhatARealCoreRefuses) {
  // One run of a core's check mode: `text` is written to `file`, the core runs with `args`, and
  // `error` is a fragment to be found in its first stderr line.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string file, text;
    std::string error;  // empty: the check passes
  };
  // Ports 1 to 3 just fill the fields, since this document is checked here and not run.
  const std::string ok_singbox = singbox_config(1, 2, 3);
  // The wireguard case passes because a selector may name an endpoint's tag as well as an
  // outbound's. The DNS case fails although its server is well formed: the document has no
  // outbounds, so its detour "proxy" leads nowhere.
  const std::vector<Case> cases = {
      {"sing-box", {"check", "-c", "c.json"}, "c.json", ok_singbox, ""},
      {"sing-box", {"check", "-c", "c.json"}, "c.json", R"({"inbounds":[],"bogus":{}})", "unknown field \"bogus\""},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"outbounds":[{"type":"direct","tag":"a"},{"type":"direct","tag":"a"}]})", "duplicate outbound tag: a"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"outbounds":[{"type":"selector","tag":"s","outbounds":["x"]}]})", "outbound not found: x"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json", R"({"outbounds":[{"type":"selector","tag":"s"}]})",
       "missing tags"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"rules":[{"rule_set":["geoip-cn"],"outbound":"d"}]}})",
       "rule-set not found: geoip-cn"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"dns":{"servers":[{"tag":"local"}],"rules":[{"server":"remote"}]}})", "server not found: remote"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json", "{not json", "decode config"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"outbounds":[{"type":"vless","tag":"exit","detour":"entry"}]})", "detour outbound not found: entry"},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"endpoints":[{"type":"wireguard","tag":"wg"}],"outbounds":[{"type":"selector","tag":"s","outbounds":["wg"]}]})",
       ""},
      {"sing-box", {"check", "-c", "c.json"}, "c.json",
       R"({"dns":{"servers":[{"tag":"remote","detour":"proxy"}]}})", "outbound not found: proxy"},
      {"xray", {"run", "-test", "-c", "x.json"}, "x.json",
       R"({"outbounds":[{"protocol":"vless","tag":"exit","proxySettings":{"tag":"entry"}}]})",
       "proxy outbound not found: entry"},
      {"xray", {"run", "-test", "-c", "x.json"}, "x.json",
       R"({"outbounds":[{"protocol":"freedom","tag":"direct"}],"routing":{"rules":[{"outboundTag":"gone"}]}})",
       "outbound tag not found: gone"},
      {"mihomo", {"-t", "-f", "m.yaml", "-d", "."}, "m.yaml",
       "proxies:\n  - {name: a, type: ss}\nproxy-groups:\n  - {name: PROXY, type: select, proxies: [a]}\nrules:\n  - MATCH,PROXY\n",
       ""},
      {"mihomo", {"-t", "-f", "m.yaml", "-d", "."}, "m.yaml",
       "proxy-groups:\n  - {name: PROXY, type: select, proxies: [missing]}\n", "outbound not found: missing"},
      {"mihomo", {"-t", "-f", "m.yaml", "-d", "."}, "m.yaml",
       "proxies:\n  - {name: a, type: ss, dialer-proxy: b}\n", "dialer-proxy b not found"},
  };
  // Cases that share a file name overwrite each other's document, so a run has to exit before the
  // next write.
  for (const auto& c : cases) {
    dir.write(c.file, c.text);
    auto run = start(c.name, c.args);
    auto status = run->wait_exit();
    ASSERT_TRUE(status) << c.text;
    run->wait_out("\n", 50ms);  // let the readers catch up
    if (c.error.empty()) {
      // The conditional in the message keeps a failure without any stderr from indexing an empty
      // list.
      EXPECT_TRUE(status->success()) << c.text << "\n" << (run->err().empty() ? "" : run->err()[0]);
      continue;
    }
    EXPECT_EQ(status->code, 1) << c.text;
    // The exit can be noticed before the reader thread has stored the last line, so this polls; it
    // is an ASSERT because the lines below read err()[0].
    ASSERT_TRUE(wait_until([&] { return !run->err().empty(); }, 2s)) << c.text;
    // All three cores share this prefix, raw colour codes included, so code that reads such lines
    // has to cope with the escapes.
    EXPECT_TRUE(run->err()[0].starts_with("\x1b[31mFATAL\x1b[0m[0000] ")) << run->err()[0];
    EXPECT_NE(run->err()[0].find(c.error), std::string::npos) << run->err()[0];
  }
  dir.write("c.json", ok_singbox);
  // The same document passed as the first case above, so this failure can come from the control
  // file alone.
  auto failing = start("sing-box", {"check", "-c", "c.json"}, {{"fail_check", "told to fail"}});
  EXPECT_EQ(failing->wait_exit()->code, 1);
  ASSERT_TRUE(wait_until([&] { return !failing->err().empty(); }, 2s));
  EXPECT_NE(failing->err()[0].find("told to fail"), std::string::npos);
}

TEST_F(StandInCore, RunModeProxiesToLoopbackAndShowsTheConnection) {
  HttpTestServer web;
  web.respond("/hello", {.body = "hello through the core"});
  // The ports are chosen before the core starts because they have to be written into its
  // configuration.
  const auto mixed = free_port(), probe = free_port(), api = free_port();
  dir.write("config/active.json", singbox_config(mixed, probe, api));
  auto core = start("sing-box", {"run", "-c", (dir / "config/active.json").string()});
  ASSERT_TRUE(core->started()) << core->error();
  ASSERT_FALSE(core->wait_out("sing-box started").empty());
  // The core reports its bare name here although it was started by its full path.
  EXPECT_EQ(core->wait_out("argv:"), "stand-in core: argv: sing-box run -c " + (dir / "config/active.json").string());

  const auto proxy = "http://127.0.0.1:" + std::to_string(mixed);
  // One mixed port has to serve three kinds of client: a plain forwarded HTTP request, a CONNECT
  // tunnel, and SOCKS5 with the name left to the proxy to resolve.
  for (const auto& [via, tunnel] : std::vector<std::pair<std::string, bool>>{
           {proxy, false}, {proxy, true}, {"socks5h://127.0.0.1:" + std::to_string(mixed), false}}) {
    auto reply = proxied_get(via, web.url("/hello"), tunnel);
    EXPECT_EQ(reply.status, 200) << via << " tunnel " << tunnel;
    EXPECT_EQ(reply.body, "hello through the core");
  }
  // Only loopback destinations; the probe inbound wants its user.
  EXPECT_EQ(proxied_get(proxy, "http://192.0.2.1/").status, 502);
  // A refused SOCKS connection carries no HTTP reply, hence status 0, while the HTTP proxy above
  // can answer for itself with 502.
  EXPECT_EQ(proxied_get("socks5h://127.0.0.1:" + std::to_string(mixed), "http://example.com/").status, 0);
  const auto probe_url = "http://127.0.0.1:" + std::to_string(probe);
  EXPECT_EQ(proxied_get(probe_url, web.url("/hello")).status, 407);
  EXPECT_EQ(proxied_get("http://probe:pw@127.0.0.1:" + std::to_string(probe), web.url("/hello")).status, 200);

  // A tunnel held open is a live connection with its bytes counted.
  auto tunnel = dial(mixed);
  // Written by hand because proxied_get returns when its transfer is over, and the checks below
  // need a connection that is still open.
  const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(web.port()) + " HTTP/1.1\r\n\r\n";
  ASSERT_EQ(::send(tunnel.get(), connect.data(), connect.size(), 0), static_cast<ssize_t>(connect.size()));
  EXPECT_TRUE(receive(tunnel.get(), 10).starts_with("HTTP/1.1 200"));
  // After the 200 the core relays bytes untouched, so this request travels as it is. It is 40
  // bytes long: 21 for the request line, 17 for the Host line and 2 for the blank one.
  const std::string get = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(tunnel.get(), get.data(), get.size(), 0);
  EXPECT_NE(receive(tunnel.get(), 60).find("hello through the core"), std::string::npos);

  auto listed = http_request(api, "GET", "/connections", {}, bearer("s3cret"));
  ASSERT_EQ(listed.status, 200u);
  auto body = Json::parse(listed.body);
  // The earlier requests are finished and have left the list; the open tunnel is the one entry.
  ASSERT_EQ(body["connections"].size(), 1u) << listed.body;
  const auto& c = body["connections"][0];
  EXPECT_EQ(c["metadata"]["destinationPort"], std::to_string(web.port()));
  EXPECT_EQ(c["metadata"]["inboundName"], "mixed-in");
  // The chain runs from the node back to the group: mixed-in met no rule, fell to "proxy", and
  // that selector stands on its first member, node-a.
  EXPECT_EQ(c["chains"], Json({"node-a", "proxy"}));
  // Exactly the 40 relayed bytes: the CONNECT request was addressed to the core itself and is not
  // counted.
  EXPECT_EQ(c["upload"], get.size());
  EXPECT_GT(c["download"].get<int>(), 20);
  EXPECT_GT(body["uploadTotal"].get<int>(), 0);

  // The same over the WebSocket stream, authenticated by its token.
  WsClient ws;
  ASSERT_TRUE(ws.connect(api, {}, "/connections?interval=50&token=s3cret"));
  auto pushed = ws.read(5s);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(Json::parse(*pushed)["connections"][0]["id"], c["id"]);

  // Closing it from the controller ends the relay.
  EXPECT_EQ(http_request(api, "DELETE", "/connections/" + c["id"].get<std::string>(), {}, bearer("s3cret")).status, 204u);
  char byte;
  // Zero means the peer closed the connection in order; the receive timeout set in dial would give
  // -1 and fail here.
  EXPECT_EQ(::recv(tunnel.get(), &byte, 1, 0), 0);
  // The entry may outlast the closed socket for a moment, so the list is polled.
  EXPECT_TRUE(wait_until([&] {
    return Json::parse(http_request(api, "GET", "/connections", {}, bearer("s3cret")).body)["connections"].empty();
  }));
}

TEST_F(StandInCore, ControllerChecksTheSecretAndSelectsMembers) {
  HttpTestServer web;
  web.respond("/generate_204", {.status = 204});
  const auto api = free_port();
  dir.write("c.json", singbox_config(free_port(), free_port(), api));
  auto core = start("sing-box", {"run", "-c", "c.json"});
  ASSERT_FALSE(core->wait_out("sing-box started").empty());

  EXPECT_EQ(http_request(api, "GET", "/version").status, 401u);
  EXPECT_EQ(http_request(api, "GET", "/version", {}, bearer("wrong")).status, 401u);
  EXPECT_EQ(http_request(api, "GET", "/version", {}, bearer("s3cret")).status, 200u);
  WsClient refused;
  EXPECT_FALSE(refused.connect(api, {}, "/traffic?token=wrong"));
  WsClient traffic;
  ASSERT_TRUE(traffic.connect(api, {}, "/traffic?token=s3cret"));
  // If nothing arrives, "{}" still parses and the comparison fails with a message, where parsing
  // an empty string would throw. Nothing has gone through the proxy yet, so both rates are zero.
  EXPECT_EQ(Json::parse(traffic.read(5s).value_or("{}")), Json({{"up", 0}, {"down", 0}}));
  WsClient logs;
  ASSERT_TRUE(logs.connect(api, bearer("s3cret"), "/logs?level=info"));
  EXPECT_NE(logs.read(5s).value_or("").find("\"type\":\"info\""), std::string::npos);

  // Gives back the status alone, which tells the outcomes apart: 204 for a switch, 400 for a name
  // that is not a member of the group, 404 for an unknown group.
  const auto put = [&](const std::string& group, const std::string& name) {
    return http_request(api, "PUT", "/proxies/" + group, Json{{"name", name}}.dump(), bearer("s3cret")).status;
  };
  EXPECT_EQ(put("proxy", "node-b"), 204u);
  EXPECT_EQ(Json::parse(http_request(api, "GET", "/proxies/proxy", {}, bearer("s3cret")).body)["now"], "node-b");
  EXPECT_EQ(put("proxy", "nope"), 400u);
  EXPECT_EQ(put("missing", "node-a"), 404u);
  auto all = Json::parse(http_request(api, "GET", "/proxies", {}, bearer("s3cret")).body);
  // The API has its own spelling of types: "shadowsocks" in the configuration is listed as
  // "Shadowsocks".
  EXPECT_EQ(all["proxies"]["node-a"]["type"], "Shadowsocks");

  // The URL goes into the query unescaped and last, which works for the simple URLs used here; one
  // with an "&" of its own would be cut off there.
  const auto delay = [&](const std::string& name, const std::string& url) {
    return http_request(api, "GET", "/proxies/" + name + "/delay?timeout=2000&url=" + url, {}, bearer("s3cret"));
  };
  auto timed = delay("node-a", web.url("/generate_204"));
  ASSERT_EQ(timed.status, 200u) << timed.body;
  // Even a loopback answer that takes less than a millisecond has to be reported as at least 1.
  EXPECT_GE(Json::parse(timed.body)["delay"].get<int>(), 1);
  // Counted before the failing calls below, this proves that the measurement really reached the
  // server, and did so once.
  EXPECT_EQ(web.request_count(), 1u);
  // Three failures with three codes: an outbound that blocks gives 503, a target that cannot be
  // reached 504, and an unknown proxy name 404.
  EXPECT_EQ(delay("block", web.url("/generate_204")).status, 503u);
  EXPECT_EQ(delay("node-a", "http://192.0.2.1/").status, 504u);
  EXPECT_EQ(delay("ghost", web.url("/")).status, 404u);

  auto dns = Json::parse(http_request(api, "GET", "/dns/query?name=localhost&type=A", {}, bearer("s3cret")).body);
  EXPECT_EQ(dns["Answer"][0]["data"], "127.0.0.1");
  dns = Json::parse(http_request(api, "GET", "/dns/query?name=example.com", {}, bearer("s3cret")).body);
  // Status 3 is the DNS code for a name that does not exist; names other than localhost are not
  // looked up on the real network.
  EXPECT_EQ(dns["Status"], 3);
}

TEST_F(StandInCore, ControllerRefusesOriginsItDoesNotAllow) {
  const auto api = free_port();
  auto config = Json::parse(singbox_config(free_port(), free_port(), api));
  // Port 0 in the first entry is compared as text and is no wildcard, which is why the page on
  // port 8080 is refused below. The second entry shows a "*" inside the host name.
  config["experimental"]["clash_api"]["access_control_allow_origin"] = {"http://127.0.0.1:0", "http://*.tool.test"};
  dir.write("c.json", config.dump());
  auto core = start("sing-box", {"run", "-c", "c.json"});
  ASSERT_FALSE(core->wait_out("sing-box started").empty());

  // An empty origin leaves the header out altogether, which is not the same as the literal "null"
  // that browsers send for a page opened from a file.
  const auto with = [](Headers headers, const std::string& origin) {
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    return headers;
  };
  struct Case {
    std::string name, origin;
    unsigned status;
  };
  // The upper-case case passes because scheme and host are compared without regard to case.
  const Case cases[] = {
      {"no origin: the program's own client", "", 200},
      {"another loopback page", "http://127.0.0.1:8080", 403},
      {"the allowed origin in another case", "HTTP://127.0.0.1:0", 200},
      {"a wildcard pattern", "http://ui.tool.test", 200},
      {"a page from a file", "null", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = http_request(api, "GET", "/proxies", {}, with(bearer("s3cret"), c.origin));
    EXPECT_EQ(reply.status, c.status);
    if (!c.origin.empty() && c.status == 200) EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), c.origin);
    WsClient ws;
    // The WebSocket handshake must reach the same verdict as the plain request. The token is right
    // in every case, so the origin alone decides.
    EXPECT_EQ(ws.connect(api, with({}, c.origin), "/traffic?token=s3cret"), c.status == 200);
  }
  // The secret is checked as well for an allowed origin.
  EXPECT_EQ(http_request(api, "GET", "/proxies", {}, with({}, "http://ui.tool.test")).status, 401u);

  // Sends what a browser asks before a cross-origin PUT. It carries no secret, as browsers leave
  // credentials out of a preflight, so the controller has to answer it before checking any.
  const auto preflight = [&](const std::string& origin, bool private_network) {
    Headers h{{"Origin", origin},
              {"Access-Control-Request-Method", "PUT"},
              {"Access-Control-Request-Headers", "authorization,content-type"}};
    if (private_network) h.emplace_back("Access-Control-Request-Private-Network", "true");
    return http_request(api, "OPTIONS", "/proxies/proxy", {}, h);
  };
  const auto allowed = preflight("http://ui.tool.test", false);
  EXPECT_EQ(allowed.status, 204u);
  EXPECT_EQ(allowed.header("Access-Control-Allow-Origin"), "http://ui.tool.test");
  EXPECT_NE(allowed.header("Access-Control-Allow-Methods").value_or("").find("PUT"), std::string::npos);
  EXPECT_EQ(preflight("http://127.0.0.1:8080", false).status, 403u);
  // Private-network access is off unless the configuration turns it on.
  EXPECT_EQ(preflight("http://ui.tool.test", true).status, 403u);
}

TEST_F(StandInCore, MihomoAndXrayModesServeTheirOwnConfigurations) {
  HttpTestServer web;
  web.respond("/", {.body = "ok"});
  const auto mixed = free_port(), api = free_port();
  // The proxies "a" and DIRECT share the group, and DIRECT is not defined under `proxies` because
  // it is built in. MATCH sends all traffic to the group.
  dir.write("m.yaml", "mixed-port: " + std::to_string(mixed) + "\nexternal-controller: 127.0.0.1:" +
                          std::to_string(api) +
                          "\nsecret: ''\nproxies:\n  - {name: a, type: trojan}\nproxy-groups:\n"
                          "  - {name: PROXY, type: select, proxies: [a, DIRECT]}\nrules:\n  - MATCH,PROXY\n");
  auto mihomo = start("mihomo", {"-f", "m.yaml", "-d", dir.path().string()});
  ASSERT_FALSE(mihomo->wait_out("Mihomo started").empty());
  EXPECT_EQ(proxied_get("http://127.0.0.1:" + std::to_string(mixed), web.url("/")).body, "ok");
  auto proxies = Json::parse(http_request(api, "GET", "/proxies").body);  // no secret: no check
  // Members keep the order of the configuration.
  EXPECT_EQ(proxies["proxies"]["PROXY"]["all"], Json({"a", "DIRECT"}));
  // Without external-controller-cors mihomo answers any page, private-network preflights too.
  EXPECT_EQ(http_request(api, "OPTIONS", "/proxies", {},
                         {{"Origin", "http://page.test"},
                          {"Access-Control-Request-Method", "PUT"},
                          {"Access-Control-Request-Private-Network", "true"}})
                .header("Access-Control-Allow-Private-Network"),
            "true");
  // GLOBAL is not in the YAML above; the core adds that group itself.
  EXPECT_TRUE(proxies["proxies"].contains("GLOBAL"));

  // Xray has no such controller here: its counters are read from the metrics listener, which needs
  // a port of its own.
  const auto socks = free_port(), metrics = free_port();
  dir.write("x.json", Json{{"inbounds", {{{"tag", "socks-in"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", socks}}}},
                           {"outbounds", {{{"tag", "proxy"}, {"protocol", "vless"}}, {{"tag", "direct"}, {"protocol", "freedom"}}}},
                           {"metrics", {{"tag", "metrics"}, {"listen", "127.0.0.1:" + std::to_string(metrics)}}}}
                          .dump());
  auto xray = start("xray", {"run", "-c", "x.json"}, Json{{"stdout_lines", {"extra line"}}});
  ASSERT_FALSE(xray->wait_out("Xray started").empty());
  EXPECT_FALSE(xray->wait_out("extra line").empty());
  EXPECT_EQ(proxied_get("socks5h://127.0.0.1:" + std::to_string(socks), web.url("/")).body, "ok");
  auto vars = Json::parse(http_request(metrics, "GET", "/debug/vars").body);
  // Without routing rules the first outbound takes the traffic, so the one request shows up under
  // "proxy" and "direct" stays at zero.
  EXPECT_GT(vars["stats"]["outbound"]["proxy"]["downlink"].get<int>(), 0);
  EXPECT_EQ(vars["stats"]["outbound"]["direct"]["uplink"], 0);
}

TEST_F(StandInCore, FaultsFromTheControlFile) {
  const auto mixed = free_port(), api = free_port();
  // The empty secret lets the requests below go without an Authorization header.
  dir.write("c.json", singbox_config(mixed, free_port(), api, ""));

  // An early exit with a code and a failure line.
  auto dying = start("sing-box", {"run", "-c", "c.json"},
                     {{"exit_after_ms", 100}, {"exit_code", 3}, {"exit_line", "FATAL[0000] start service: boom"},
                      {"stderr_lines", {"\x1b[33mWARN\x1b[0m tun: operation not permitted"}}});
  auto status = dying->wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->text(), "exit status: 3");
  // Two lines are expected: the one from `stderr_lines` and then `exit_line`, which has to be the
  // last.
  EXPECT_TRUE(wait_until([&] { return dying->err().size() == 2; }, 2s));
  EXPECT_EQ(dying->err().back(), "FATAL[0000] start service: boom");
  // The next core reads the same c.json and wants the same ports, so this run has to be gone
  // first.
  dying.reset();

  // No proxy port, a controller that answers late or not at all.
  auto quiet = start("sing-box", {"run", "-c", "c.json"}, {{"no_listen", true}, {"controller_delay_ms", 300}});
  ASSERT_FALSE(quiet->wait_out("sing-box started").empty());
  // The core says it has started even though its proxy port is closed, so that line alone does not
  // prove that the port is listening.
  EXPECT_FALSE(port_listening(mixed));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(http_request(api, "GET", "/version").status, 200u);
  // The steady clock cannot jump when the system time is set, so the lower bound holds.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
  quiet.reset();
  auto silent = start("sing-box", {"run", "-c", "c.json"}, {{"controller_silent", true}});
  ASSERT_FALSE(silent->wait_out("sing-box started").empty());
  // Status 0 means that no HTTP answer came within the client's 300 ms; the connection may still
  // have been accepted.
  EXPECT_EQ(http_request(api, "GET", "/version", {}, {}, 300ms).status, 0u);
  silent.reset();

  // Deaf to SIGTERM, with a grandchild holding a port: the stop still ends
  // the whole group and frees the port.
  const auto held = free_port();
  auto stubborn = start("sing-box", {"run", "-c", "c.json"}, {{"ignore_sigterm", true}, {"grandchild_port", held}});
  ASSERT_FALSE(stubborn->wait_out("sing-box started").empty());
  ASSERT_FALSE(stubborn->wait_out("grandchild").empty());
  // Confirms that the port is really held; otherwise finding it free after the stop would prove
  // nothing.
  EXPECT_TRUE(port_listening(held));
  auto stopped = stubborn->child().stop(200ms, 5s);
  ASSERT_TRUE(stopped) << stopped.error();
  // SIGTERM has no effect on this process, so the status has to name the SIGKILL that the stop
  // falls back on.
  EXPECT_EQ(stopped->text(), "signal: 9 (SIGKILL)");
  // The stop reports on the child; the grandchild's socket may close slightly later, so this one
  // is polled.
  EXPECT_TRUE(wait_until([&] { return !port_listening(held); }));
  EXPECT_FALSE(port_listening(mixed));
}

}  // namespace
}  // namespace brevanto::testing
