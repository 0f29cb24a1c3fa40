// Real traffic through every node kind Debian's v2ray (4.34) serves: v2ray
// servers on loopback for VMess, VLESS, Trojan (over TLS), Shadowsocks AEAD,
// SOCKS5 and HTTP, imported through the bridge as share links and as a Clash
// file. The program runs v2ray behind the `xray` wrapper, once as its main
// core and once as the sidecar its sing-box main core (the stand-in) hands
// every node to. For each node a file is fetched through the mixed port, and
// that node's server, and no other, must have logged the connection.
//
// v2ray 4.34 has no `mixed` inbound, so the wrapper runs the program's
// documents with each `mixed` inbound read as `socks` (see
// tests/support/v2ray_core.hpp) and the fetches go through the mixed port's
// SOCKS side; everything else the program writes reaches v2ray unchanged.
#include <boost/beast/core/detail/base64.hpp>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "program_fixture.hpp"
#include "support/core_run.hpp"
#include "support/http_test_server.hpp"
#include "support/proxied_get.hpp"
#include "support/stand_in_core.hpp"
#include "support/v2ray_core.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* k_uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";

std::string base64(std::string_view text) {
  namespace b64 = boost::beast::detail::base64;
  std::string out(b64::encoded_size(text.size()), '\0');
  out.resize(b64::encode(out.data(), text.data(), text.size()));
  return out;
}

// A certificate for "localhost" from v2ray's own tool, as v2ray's JSON takes it.
Json loopback_certificate() {
  const std::string command = std::string(testing::k_v2ctl) + " cert -domain=localhost -expire=2h";
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) text.append(buf, n);
    ::pclose(pipe);
  }
  return Json::parse(text, nullptr, false);
}

// One v2ray server: its inbound on a port of its own, straight out to this
// machine, its access log on standard output.
struct Server {
  std::string kind;
  std::uint16_t port = 0;
  std::unique_ptr<testing::CoreRun> run;

  // Connections it logged to `destination` ("127.0.0.1:<port>").
  std::size_t carried(const std::string& destination) const {
    std::size_t n = 0;
    // The HTTP inbound logs a CONNECT's destination without its network
    // ("accepted //127.0.0.1:80"), the others with it ("accepted tcp:…").
    for (const auto& line : run->out())
      if (line.find("accepted tcp:" + destination) != std::string::npos ||
          line.find("accepted //" + destination) != std::string::npos)
        ++n;
    return n;
  }
};

// A node as the import should store it, and the server it must reach.
struct Case {
  std::string subscription;  // the name it is imported under
  std::string name;
  std::string kind;
};

class V2rayTraffic : public ProgramTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
    web.respond("/file", {.body = file});
    const auto certificate = loopback_certificate();
    ASSERT_TRUE(certificate.is_object() && certificate.contains("certificate")) << "v2ctl cert failed";
    // The program keeps certificate checks on under Xray; v2ray, a Go
    // program, takes its trusted roots from SSL_CERT_FILE, which the program
    // passes on to its cores: the Trojan server's certificate is the one root.
    std::ofstream roots(root / "roots.pem");
    for (const auto& line : certificate["certificate"]) roots << line.get<std::string>() << "\n";
    roots.close();
    extra_env = {{"SSL_CERT_FILE", (root / "roots.pem").string()}};
    const Json inbounds[] = {
        {{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", k_uuid}, {"alterId", 0}}}}}}},
        {{"protocol", "vless"}, {"settings", {{"clients", {{{"id", k_uuid}}}}, {"decryption", "none"}}}},
        {{"protocol", "trojan"},
         {"settings", {{"clients", {{{"password", "trojan-pw"}}}}}},
         {"streamSettings", {{"security", "tls"}, {"tlsSettings", {{"certificates", {certificate}}}}}}},
        {{"protocol", "shadowsocks"},
         {"settings", {{"method", "aes-128-gcm"}, {"password", "ss-pw"}, {"network", "tcp"}}}},
        {{"protocol", "socks"}, {"settings", {{"auth", "password"}, {"accounts", {{{"user", "su"}, {"pass", "sp"}}}}}}},
        {{"protocol", "http"}, {"settings", {{"accounts", {{{"user", "hu"}, {"pass", "hp"}}}}}}},
    };
    for (auto inbound : inbounds) {
      Server s{.kind = inbound["protocol"].get<std::string>(), .port = testing::free_port()};
      inbound["listen"] = "127.0.0.1";
      inbound["port"] = s.port;
      const auto config = root / ("server-" + s.kind + ".json");
      std::ofstream(config) << Json{{"log", {{"loglevel", "warning"}}},
                                    {"inbounds", {inbound}},
                                    {"outbounds", {{{"protocol", "freedom"}}}}};
      s.run = std::make_unique<testing::CoreRun>(*launcher,
                                                 platform::SpawnRequest{.exe = testing::k_v2ray,
                                                                        .args = {"-config", config.string()}});
      ASSERT_TRUE(s.run->started()) << s.run->error();
      servers.push_back(std::move(s));
    }
    for (const auto& s : servers)
      ASSERT_TRUE(testing::wait_until([&] { return testing::port_listening(s.port); }, 20s))
          << s.kind << " server did not listen";

    const auto bin = testing::make_stand_in_bin(root / "data");
    std::filesystem::remove(bin / "xray");
    testing::make_v2ray_xray_wrapper(bin, {.mixed_inbound_as_socks = true});
    testing::write_v2ray_geodata(bin);
  }

  std::uint16_t port_of(std::string_view kind) const {
    for (const auto& s : servers)
      if (s.kind == kind) return s.port;
    return 0;
  }

  // The four subscriptions, by name. The HTTP nodes come in subscriptions of
  // their own: a form v2ray refuses stops the whole document, so a fault
  // there must not hide how the other kinds fare.
  std::vector<std::pair<std::string, std::string>> subscriptions() const {
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    const Json vmess = {{"v", "2"},          {"ps", "link vmess"}, {"add", "127.0.0.1"},
                        {"port", std::to_string(port_of("vmess"))}, {"id", k_uuid},
                        {"aid", "0"},        {"scy", "auto"},     {"net", "tcp"},
                        {"type", "none"},    {"tls", ""}};
    const std::string links = "vmess://" + base64(vmess.dump()) + "\n" +
                              "vless://" + k_uuid + "@" + at(port_of("vless")) +
                              "?encryption=none&security=none&type=tcp#link%20vless\n" +
                              "trojan://trojan-pw@" + at(port_of("trojan")) +
                              "?security=tls&sni=localhost#link%20trojan\n" +
                              "ss://" + base64("aes-128-gcm:ss-pw") + "@" + at(port_of("shadowsocks")) +
                              "#link%20ss\n" +
                              "socks5://su:sp@" + at(port_of("socks")) + "#link%20socks\n";
    const std::string link_http = "http://hu:hp@" + at(port_of("http")) + "#link%20http\n";
    const auto entry = [&](std::string_view name, std::string_view rest, std::string_view kind) {
      return "  - {name: \"" + std::string(name) + "\", server: 127.0.0.1, port: " + std::to_string(port_of(kind)) +
             ", " + std::string(rest) + "}\n";
    };
    const std::string clash =
        "proxies:\n" + entry("clash vmess", "type: vmess, uuid: " + std::string(k_uuid) + ", alterId: 0, cipher: auto", "vmess") +
        entry("clash vless", "type: vless, uuid: " + std::string(k_uuid), "vless") +
        entry("clash trojan", "type: trojan, password: trojan-pw, sni: localhost", "trojan") +
        entry("clash ss", "type: ss, cipher: aes-128-gcm, password: ss-pw", "shadowsocks") +
        entry("clash socks", "type: socks5, username: su, password: sp", "socks");
    const std::string clash_http = "proxies:\n" + entry("clash http", "type: http, username: hu, password: hp", "http");
    return {{"links", links}, {"links http", link_http}, {"clash", clash}, {"clash http", clash_http}};
  }

  static std::vector<Case> cases() {
    return {
        {"links", "link vmess", "vmess"},       {"links", "link vless", "vless"},
        {"links", "link trojan", "trojan"},     {"links", "link ss", "shadowsocks"},
        {"links", "link socks", "socks"},       {"links http", "link http", "http"},
        {"clash", "clash vmess", "vmess"},      {"clash", "clash vless", "vless"},
        {"clash", "clash trojan", "trojan"},    {"clash", "clash ss", "shadowsocks"},
        {"clash", "clash socks", "socks"},      {"clash http", "clash http", "http"},
    };
  }

  Json call_json(std::string_view name, const Json& args = Json::object()) {
    auto reply = call(name, args.dump());
    EXPECT_EQ(reply.status, 200u) << name << " " << args << ": " << reply.body << "\n" << logs();
    return reply.status == 200u ? Json::parse(reply.body, nullptr, false) : Json();
  }

  // Imports every subscription; answers subscription name -> (id, node name -> node id).
  struct Imported {
    std::string id;
    std::map<std::string, std::string> nodes;
  };
  std::map<std::string, Imported> import_all() {
    std::map<std::string, Imported> out;
    for (const auto& [name, content] : subscriptions()) {
      const auto added = call_json("add_subscription_text", {{"name", name}, {"content", content}});
      if (!added.is_object()) continue;
      Imported imported{added["subscription"]["id"].get<std::string>(), {}};
      for (const auto& node : call_json("list_subscription_nodes", {{"id", imported.id}}))
        imported.nodes[node["name"].get<std::string>()] = node["id"].get<std::string>();
      out[name] = std::move(imported);
    }
    return out;
  }

  // Fetches the file through the mixed port; true when it came whole and
  // server `kind` carried it.
  void expect_carried_by(const std::string& kind) {
    const auto destination = "127.0.0.1:" + std::to_string(web.port());
    std::map<std::string, std::size_t> before;
    for (const auto& s : servers) before[s.kind] = s.carried(destination);
    const auto reply = testing::proxied_get("socks5h://127.0.0.1:" + std::to_string(mixed), web.url("/file"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(reply.body == file) << "a body of " << reply.body.size() << " bytes, not the file's " << file.size();
    for (const auto& s : servers) {
      if (s.kind == kind) {
        EXPECT_TRUE(testing::wait_until([&] { return s.carried(destination) > before[s.kind]; }, 3s))
            << "the " << kind << " server did not log the connection; it wrote:\n"
            << ::testing::PrintToString(s.run->out()) << "\nthe program's log:\n" << logs();
      } else {
        EXPECT_EQ(s.carried(destination), before[s.kind]) << "the " << s.kind << " server carried it";
      }
    }
  }

  // Writes the store with `settings` (the ports added) and starts the program.
  std::unique_ptr<testing::ProgramProcess> start_with(Json settings) {
    settings["mixed_port"] = mixed;
    settings["api_port"] = api;
    // The file is served on loopback, which the LAN bypass sends past the node.
    settings["bypass_lan"] = false;
    std::filesystem::create_directories(root / "data" / "data");
    std::ofstream(root / "data" / "data" / "store.json") << Json{{"settings", std::move(settings)}};
    return start();
  }

  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  std::string file = std::string(200 * 1024, 'x') + "end of the file";
  testing::HttpTestServer web;
  std::vector<Server> servers;
  std::uint16_t mixed = testing::free_port();
  std::uint16_t api = testing::free_port();
};

TEST_F(V2rayTraffic, EveryNodeCarriesTrafficWithV2rayAsTheMainCore) {
  auto p = start_with({{"core_type", "xray"}});
  ASSERT_TRUE(p && attached.port);
  const auto imported = import_all();
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto& sub = imported.at(c.subscription);
    ASSERT_TRUE(sub.nodes.contains(c.name)) << "not imported";
    ASSERT_EQ(call("stop_proxy").status, 200u);
    ASSERT_EQ(call("activate_subscription", Json{{"id", sub.id}}.dump()).status, 200u);
    ASSERT_EQ(call("set_current_node", Json{{"nodeId", sub.nodes.at(c.name)}}.dump()).status, 200u);
    const auto started = call("start_proxy");
    if (started.status != 200u) {
      ADD_FAILURE() << "the core did not start: " << started.body;
      continue;
    }
    expect_carried_by(c.kind);
  }
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

TEST_F(V2rayTraffic, EveryNodeCarriesTrafficWithV2rayAsTheSidecar) {
  Json cores = Json::array();
  for (const auto* protocol : {"vmess", "vless", "trojan", "shadowsocks", "socks5", "http"})
    cores.push_back({{"protocol", protocol}, {"core", "xray"}});
  auto p = start_with({{"core_type", "singbox"},
                       {"multi_core_enabled", true},
                       {"protocol_cores", cores},
                       {"sidecar_port", testing::free_port()}});
  ASSERT_TRUE(p && attached.port);
  const auto imported = import_all();
  std::string running;  // the subscription the cores run
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto& sub = imported.at(c.subscription);
    ASSERT_TRUE(sub.nodes.contains(c.name)) << "not imported";
    if (running != c.subscription) {
      ASSERT_EQ(call("stop_proxy").status, 200u);
      ASSERT_EQ(call("activate_subscription", Json{{"id", sub.id}}.dump()).status, 200u);
      const auto started = call("start_proxy");
      running = started.status == 200u ? c.subscription : "";
      if (started.status != 200u) {
        ADD_FAILURE() << "the cores did not start: " << started.body;
        continue;
      }
      const auto status = call_json("get_proxy_status");
      EXPECT_EQ(status["sidecar_kinds"], Json::array({"xray"})) << status;
    }
    ASSERT_EQ(call("set_current_node_live", Json{{"nodeId", sub.nodes.at(c.name)}}.dump()).status, 200u);
    expect_carried_by(c.kind);
  }
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
