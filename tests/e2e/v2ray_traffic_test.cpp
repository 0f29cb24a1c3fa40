// Real traffic through every node kind and transport Debian's v2ray (4.34)
// serves: v2ray servers on loopback for VMess, VLESS and Trojan over TCP,
// WebSocket (with a path and a Host), TLS and TCP dressed as HTTP requests,
// for Shadowsocks AEAD, SOCKS5 and HTTP,
// imported through the bridge as share links, as a Clash file and as a
// sing-box subscription. The program runs v2ray behind the `xray` wrapper,
// once as its main core and once as the sidecar its sing-box main core (the
// stand-in) hands every node to. For each node a file is fetched through the
// mixed port, and that node's server, and no other, must have logged the
// connection. What a core cannot run is left out with the support check's
// reason, and the test reads that reason where the user meets it: among
// them a Shadowsocks node with a legacy stream cipher beside an AEAD one,
// which v2ray 4.34 serves no more either; its address is a server of its own
// that must see no connection at all.
//
// v2ray 4.34 has no `mixed` inbound, so the wrapper runs the program's
// documents with each `mixed` inbound read as `socks`, or as `http` while the
// test asks for the port's HTTP side (see tests/support/v2ray_core.hpp);
// everything else the program writes reaches v2ray unchanged. The servers
// start once for the whole suite.
#include <boost/beast/core/detail/base64.hpp>
#include <cstdio>
#include <fstream>
#include <set>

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

constexpr const char* k_uuid = testing::k_v2ray_user_id;
constexpr const char* k_ws_host = "ws.example";
constexpr const char* k_http_host = "obfs.example";
constexpr const char* k_legacy_reason = "Xray 仅支持 AEAD/SS2022 系 shadowsocks 加密";
constexpr const char* k_singbox_tcp_http_reason =
    "sing-box 无 TCP 的 HTTP 伪装传输：该节点已从本次生成的配置中过滤（开启多核模式并将该协议指向 Xray 或 mihomo，或"
    "切换 Xray / mihomo 内核即可使用）";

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

// The servers, the file they carry and the test CA, made once for the suite.
struct Servers {
  testing::TempDir dir;
  std::unique_ptr<platform::ProcessLauncher> launcher = platform::make_process_launcher();
  testing::HttpTestServer web;
  std::string file = std::string(200 * 1024, 'x') + "end of the file";
  std::vector<testing::V2rayServer> list;
  std::string error;  // why the suite cannot run, or empty

  std::filesystem::path roots() const { return dir.path() / "roots.pem"; }

  std::size_t index_of(std::string_view name) const {
    for (std::size_t i = 0; i < list.size(); ++i)
      if (list[i].name == name) return i;
    ADD_FAILURE() << "no server " << name;
    return list.size();
  }
  std::uint16_t port_of(std::string_view name) const {
    const auto i = index_of(name);
    return i < list.size() ? list[i].port : 0;
  }

  void start() {
    web.respond("/file", {.body = file});
    const auto certificate = loopback_certificate();
    if (!certificate.is_object() || !certificate.contains("certificate")) {
      error = "v2ctl cert failed";
      return;
    }
    // Every TLS node but the one marked insecure checks the certificate;
    // v2ray, a Go program, takes its trusted roots from SSL_CERT_FILE, which
    // the wrapper sets (and the program passes on to the cores it runs
    // unprivileged): the servers' certificate is the one root.
    std::ofstream out(roots());
    for (const auto& line : certificate["certificate"]) out << line.get<std::string>() << "\n";
    out.close();
    const Json tls = {{"security", "tls"}, {"tlsSettings", {{"certificates", {certificate}}}}};
    const auto ws = [](std::string path) { return Json{{"network", "ws"}, {"wsSettings", {{"path", path}}}}; };
    // The server takes only the request paths it lists: the nodes' own.
    const Json http_header = {
        {"network", "tcp"},
        {"tcpSettings", {{"header", {{"type", "http"}, {"request", {{"path", {"/a", "/b", "/p"}}}}}}}}};
    const Json vmess = {{"protocol", "vmess"}, {"settings", {{"clients", {{{"id", k_uuid}, {"alterId", 0}}}}}}};
    const Json vless = {{"protocol", "vless"}, {"settings", {{"clients", {{{"id", k_uuid}}}}, {"decryption", "none"}}}};
    const auto ss = [](std::string method) {
      return Json{{"protocol", "shadowsocks"},
                  {"settings", {{"method", method}, {"password", "ss-pw"}, {"network", "tcp"}}}};
    };
    const auto with = [](Json inbound, Json stream) {
      inbound["streamSettings"] = std::move(stream);
      return inbound;
    };
    const std::pair<std::string, Json> inbounds[] = {
        {"vmess", vmess},
        {"vmess-ws", with(vmess, ws("/vmess-ws"))},
        {"vmess-tls", with(vmess, tls)},
        {"vmess-http", with(vmess, http_header)},
        {"vless", vless},
        {"vless-ws", with(vless, ws("/vless-ws"))},
        {"vless-tls", with(vless, tls)},
        {"vless-http", with(vless, http_header)},
        {"trojan", with({{"protocol", "trojan"}, {"settings", {{"clients", {{{"password", "trojan-pw"}}}}}}}, tls)},
        // Trojan without TLS, as some sources run it.
        {"trojan-plain", {{"protocol", "trojan"}, {"settings", {{"clients", {{{"password", "trojan-pw"}}}}}}}},
        {"ss", ss("aes-128-gcm")},
        {"ss-legacy", ss("aes-256-gcm")},
        {"socks", {{"protocol", "socks"}, {"settings", {{"auth", "password"}, {"accounts", {{{"user", "su"}, {"pass", "sp"}}}}}}}},
        {"http", {{"protocol", "http"}, {"settings", {{"accounts", {{{"user", "hu"}, {"pass", "hp"}}}}}}}},
    };
    for (const auto& [name, inbound] : inbounds) {
      auto s = testing::start_v2ray_server(*launcher, dir.path(), name, inbound);
      if (!s.run->started()) {
        error = name + " server: " + s.run->error();
        return;
      }
      list.push_back(std::move(s));
    }
    for (const auto& s : list)
      if (!testing::wait_until([&] { return testing::port_listening(s.port); }, 20s)) {
        error = s.name + " server did not listen";
        return;
      }
  }
};

// A node as the import should store it, and the server it must reach.
struct Case {
  std::string subscription;  // the name it is imported under
  std::string name;
  std::string server;
};

// A node a core leaves out, and the reason the support report gives.
struct LeftOut {
  std::string subscription;
  std::string name;
  std::string_view core;  // "singbox", "xray"
  std::string reason;
};

class V2rayTraffic : public ProgramTest {
 protected:
  static void SetUpTestSuite() {
    if (!testing::v2ray_available()) return;
    servers_ = new Servers;
    servers_->start();
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(testing::v2ray_available()) << "v2ray is missing: scripts/install-deps installs it";
    ASSERT_TRUE(servers_ && servers_->error.empty()) << servers_->error;
    extra_env = {{"SSL_CERT_FILE", servers_->roots().string()}};
    bin = testing::make_stand_in_bin(root / "data");
    std::filesystem::remove(bin / "xray");
    testing::make_v2ray_xray_wrapper(bin, {.mixed_inbound_as_socks = true, .trusted_roots = servers_->roots()});
    testing::write_v2ray_geodata(bin);
  }

  static std::uint16_t port_of(std::string_view name) { return servers_->port_of(name); }
  static std::string at(std::string_view name) { return "127.0.0.1:" + std::to_string(port_of(name)); }

  static std::string vmess_link(std::string name, std::string server, Json fields) {
    Json link = {{"v", "2"},     {"ps", std::move(name)}, {"add", "127.0.0.1"}, {"port", std::to_string(port_of(server))},
                 {"id", k_uuid}, {"aid", "0"},            {"scy", "auto"},      {"net", "tcp"},
                 {"type", "none"}, {"tls", ""}};
    if (fields.is_object()) link.update(fields);
    return "vmess://" + base64(link.dump()) + "\n";
  }

  // The subscriptions, by name. The HTTP nodes come in subscriptions of their
  // own: a form v2ray refuses stops the whole document, so a fault there must
  // not hide how the other kinds fare.
  static std::vector<std::pair<std::string, std::string>> subscriptions() {
    const std::string ws_query = std::string("type=ws&host=") + k_ws_host + "&path=%2F";
    const std::string links =
        vmess_link("link vmess", "vmess", {}) +
        vmess_link("link vmess ws", "vmess-ws", {{"net", "ws"}, {"path", "/vmess-ws"}, {"host", k_ws_host}}) +
        vmess_link("link vmess tls", "vmess-tls", {{"tls", "tls"}, {"sni", "localhost"}}) +
        vmess_link("link vmess http", "vmess-http", {{"type", "http"}, {"path", "/a,/b"}, {"host", k_http_host}}) +
        "vless://" + k_uuid + "@" + at("vless") + "?encryption=none&security=none&type=tcp#link%20vless\n" +
        "vless://" + k_uuid + "@" + at("vless-ws") + "?security=none&" + ws_query + "vless-ws#link%20vless%20ws\n" +
        "vless://" + k_uuid + "@" + at("vless-tls") + "?security=tls&sni=localhost&type=tcp#link%20vless%20tls\n" +
        "vless://" + k_uuid + "@" + at("vless-http") + "?type=tcp&headerType=http&path=%2Fp&host=" + k_http_host +
        "#link%20vless%20http\n" +
        "vless://" + k_uuid + "@" + at("vless") + "?type=kcp#link%20vless%20kcp\n" +
        "trojan://trojan-pw@" + at("trojan") + "?security=tls&sni=localhost#link%20trojan\n" +
        "trojan://trojan-pw@" + at("trojan-plain") + "?security=none#link%20trojan%20plain\n" +
        // The certificate names localhost: only a core that skips the check
        // as the node asks reaches the server under another name.
        "trojan://trojan-pw@" + at("trojan") + "?security=tls&sni=other.example&allowInsecure=1#link%20trojan%20insecure\n" +
        // Public node lists write "auto" for no header at all.
        vmess_link("link vmess auto", "vmess", {{"type", "auto"}}) +
        "ss://" + base64("aes-128-gcm:ss-pw") + "@" + at("ss") + "#link%20ss\n" +
        "socks5://su:sp@" + at("socks") + "#link%20socks\n";
    const std::string link_http = "http://hu:hp@" + at("http") + "#link%20http\n";
    // A legacy stream cipher beside an AEAD one, and legacy ciphers alone.
    const std::string legacy = "ss://" + base64("aes-256-cfb:ss-pw") + "@" + at("ss-legacy") + "#legacy%20cfb\n" +
                               "ss://" + base64("aes-128-gcm:ss-pw") + "@" + at("ss") + "#legacy%20gcm\n";
    const std::string legacy_only = "ss://" + base64("aes-256-cfb:ss-pw") + "@" + at("ss-legacy") + "#only%20cfb\n" +
                                    "ss://" + base64("rc4-md5:ss-pw") + "@" + at("ss-legacy") + "#only%20rc4\n";

    const auto entry = [&](std::string_view name, std::string_view server, std::string_view rest) {
      return "  - {name: \"" + std::string(name) + "\", server: 127.0.0.1, port: " + std::to_string(port_of(server)) +
             ", " + std::string(rest) + "}\n";
    };
    const std::string vmess = "type: vmess, uuid: " + std::string(k_uuid) + ", alterId: 0, cipher: auto";
    const std::string vless = "type: vless, uuid: " + std::string(k_uuid);
    const std::string ws_opts = std::string(", network: ws, ws-opts: {path: /vmess-ws, headers: {Host: ") + k_ws_host + "}}";
    const std::string http_opts =
        std::string(", network: http, http-opts: {method: GET, path: [/a, /b], headers: {Host: [") + k_http_host + "]}}";
    const std::string clash =
        "proxies:\n" + entry("clash vmess", "vmess", vmess) + entry("clash vmess ws", "vmess-ws", vmess + ws_opts) +
        entry("clash vmess tls", "vmess-tls", vmess + ", tls: true, servername: localhost") +
        entry("clash vmess http", "vmess-http", vmess + http_opts) + entry("clash vless", "vless", vless) +
        entry("clash vless ws", "vless-ws",
              vless + ", network: ws, ws-opts: {path: /vless-ws, headers: {Host: " + k_ws_host + "}}") +
        entry("clash vless tls", "vless-tls", vless + ", tls: true, servername: localhost") +
        entry("clash vless http", "vless-http", vless + http_opts) +
        entry("clash vless quic", "vless", vless + ", network: quic") +
        entry("clash trojan", "trojan", "type: trojan, password: trojan-pw, sni: localhost") +
        entry("clash ss", "ss", "type: ss, cipher: aes-128-gcm, password: ss-pw") +
        entry("clash socks", "socks", "type: socks5, username: su, password: sp");
    const std::string clash_http =
        "proxies:\n" + entry("clash http", "http", "type: http, username: hu, password: hp");

    const auto outbound = [&](std::string tag, std::string_view server, Json fields) {
      Json o = {{"tag", std::move(tag)}, {"server", "127.0.0.1"}, {"server_port", port_of(server)}};
      o.update(fields);
      return o;
    };
    const Json vmess_sb = {{"type", "vmess"}, {"uuid", k_uuid}, {"security", "auto"}, {"alter_id", 0}};
    const Json vless_sb = {{"type", "vless"}, {"uuid", k_uuid}};
    const Json tls = {{"tls", {{"enabled", true}, {"server_name", "localhost"}}}};
    const auto ws = [](std::string path) {
      return Json{{"transport", {{"type", "ws"}, {"path", path}, {"headers", {{"Host", k_ws_host}}}}}};
    };
    const auto merged = [](Json a, const Json& b) {
      a.update(b);
      return a;
    };
    // No `tls` object on the plain VLESS outbounds: VLESS takes TLS only
    // where the outbound enables it.
    const Json singbox = {
        {"outbounds",
         {outbound("singbox vmess", "vmess", vmess_sb),
          outbound("singbox vmess ws", "vmess-ws", merged(vmess_sb, ws("/vmess-ws"))),
          outbound("singbox vmess tls", "vmess-tls", merged(vmess_sb, tls)),
          outbound("singbox vless", "vless", vless_sb),
          outbound("singbox vless ws", "vless-ws", merged(vless_sb, ws("/vless-ws"))),
          outbound("singbox vless tls", "vless-tls", merged(vless_sb, tls)),
          outbound("singbox vless quic", "vless", merged(vless_sb, {{"transport", {{"type", "quic"}}}})),
          outbound("singbox trojan", "trojan", merged({{"type", "trojan"}, {"password", "trojan-pw"}}, tls)),
          outbound("singbox trojan plain", "trojan-plain",
                   {{"type", "trojan"}, {"password", "trojan-pw"}, {"tls", {{"enabled", false}}}}),
          outbound("singbox ss", "ss", {{"type", "shadowsocks"}, {"method", "aes-128-gcm"}, {"password", "ss-pw"}}),
          outbound("singbox socks", "socks", {{"type", "socks"}, {"username", "su"}, {"password", "sp"}}),
          {{"type", "direct"}, {"tag", "direct"}}}}};
    const Json singbox_http = {
        {"outbounds", {outbound("singbox http", "http", {{"type", "http"}, {"username", "hu"}, {"password", "hp"}})}}};
    return {{"links", links},          {"links http", link_http},        {"clash", clash},
            {"clash http", clash_http}, {"singbox", singbox.dump()},      {"singbox http", singbox_http.dump()},
            {"legacy", legacy},        {"legacy only", legacy_only}};
  }

  // Every node that carries traffic, on both kinds of core.
  static std::vector<Case> cases() {
    std::vector<Case> out;
    const std::pair<std::string, std::string> streams[] = {
        {"vmess", "vmess"},         {"vmess ws", "vmess-ws"}, {"vmess tls", "vmess-tls"}, {"vless", "vless"},
        {"vless ws", "vless-ws"},   {"vless tls", "vless-tls"}, {"trojan", "trojan"},      {"ss", "ss"},
        {"socks", "socks"},
    };
    for (const auto* path : {"link", "clash", "singbox"}) {
      const std::string sub = path == std::string("link") ? "links" : path;
      for (const auto& [node, server] : streams) out.push_back({sub, std::string(path) + " " + node, server});
      // sing-box subscriptions have no TCP dressed as HTTP requests.
      if (sub != "singbox")
        for (const auto* kind : {"vmess", "vless"})
          out.push_back({sub, std::string(path) + " " + kind + " http", std::string(kind) + "-http"});
      out.push_back({sub + " http", std::string(path) + " http", "http"});
    }
    for (const auto& [sub, node, server] : {std::tuple{"links", "link trojan plain", "trojan-plain"},
                                            std::tuple{"links", "link trojan insecure", "trojan"},
                                            std::tuple{"links", "link vmess auto", "vmess"},
                                            std::tuple{"singbox", "singbox trojan plain", "trojan-plain"}})
      out.push_back({sub, node, server});
    return out;
  }

  // What each import path leaves out, and why.
  static std::vector<LeftOut> left_out() {
    return {
        {"links", "line-9", "", "unsupported transport: kcp"},
        {"clash", "clash vless quic", "", "unsupported transport: quic"},
        {"singbox", "singbox vless quic", "", "unsupported transport: quic"},
        {"links", "link vmess http", "singbox", k_singbox_tcp_http_reason},
        {"links", "link vless http", "singbox", k_singbox_tcp_http_reason},
        {"clash", "clash vmess http", "singbox", k_singbox_tcp_http_reason},
        {"clash", "clash vless http", "singbox", k_singbox_tcp_http_reason},
        {"legacy", "legacy cfb", "xray", k_legacy_reason},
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
    Json notes;  // the import answer's
  };
  std::map<std::string, Imported> import_all() {
    std::map<std::string, Imported> out;
    for (const auto& [name, content] : subscriptions()) {
      const auto added = call_json("add_subscription_text", {{"name", name}, {"content", content}});
      if (!added.is_object()) continue;
      Imported imported{added["subscription"]["id"].get<std::string>(), {}, added.value("notes", Json::array())};
      for (const auto& node : call_json("list_subscription_nodes", {{"id", imported.id}}))
        imported.nodes[node["name"].get<std::string>()] = node["id"].get<std::string>();
      out[name] = std::move(imported);
    }
    return out;
  }

  // The support report of each subscription names every node left out with
  // its reason: refused at import (`core` empty), or refused by one core.
  void expect_left_out_with_reasons(const std::map<std::string, Imported>& imported) {
    for (const auto& l : left_out()) {
      SCOPED_TRACE(l.name);
      const auto& sub = imported.at(l.subscription);
      EXPECT_FALSE(sub.nodes.contains(l.name) && l.core.empty()) << "imported";
      const auto report = call_json("get_subscription_core_support", {{"id", sub.id}});
      const auto& entries = l.core.empty() ? report["skipped"] : report["unsupported"][std::string(l.core)];
      Json found;
      for (const auto& e : entries)
        if (e["name"] == l.name) found = e;
      ASSERT_TRUE(found.is_object()) << report.dump(1);
      EXPECT_EQ(found["reason"], l.reason);
    }
  }

  // Fetches the file through the mixed port's SOCKS side, or its HTTP side
  // with `http`; it must come whole, and server `name` alone must have
  // logged carrying it.
  void expect_carried_by(const std::string& name, bool http = false) {
    const auto destination = "127.0.0.1:" + std::to_string(servers_->web.port());
    std::map<std::string, std::size_t> before;
    for (const auto& s : servers_->list) before[s.name] = s.carried(destination);
    const auto proxy = std::string(http ? "http" : "socks5h") + "://127.0.0.1:" + std::to_string(mixed);
    const auto reply = testing::proxied_get(proxy, servers_->web.url("/file"));
    EXPECT_EQ(reply.status, 200) << proxy;
    EXPECT_TRUE(reply.body == servers_->file)
        << "a body of " << reply.body.size() << " bytes, not the file's " << servers_->file.size();
    for (const auto& s : servers_->list) {
      if (s.name == name) {
        EXPECT_TRUE(testing::wait_until([&] { return s.carried(destination) > before[s.name]; }, 3s))
            << "the " << name << " server did not log the connection; it wrote:\n"
            << ::testing::PrintToString(s.run->out()) << "\nits errors:\n" << ::testing::PrintToString(s.run->err())
            << "\nthe program's log:\n" << logs();
      } else {
        EXPECT_EQ(s.carried(destination), before[s.name]) << "the " << s.name << " server carried it";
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

  // Restarts the core on `sub`, with `node` current when one is named.
  testing::HttpReply start_on(const Imported& sub, const std::string& node = {}) {
    EXPECT_EQ(call("stop_proxy").status, 200u);
    EXPECT_EQ(call("activate_subscription", Json{{"id", sub.id}}.dump()).status, 200u);
    if (!node.empty()) EXPECT_EQ(call("set_current_node", Json{{"nodeId", node}}.dump()).status, 200u);
    return call("start_proxy");
  }

  static inline Servers* servers_ = nullptr;
  std::filesystem::path bin;
  std::uint16_t mixed = testing::free_port();
  std::uint16_t api = testing::free_port();
};

TEST_F(V2rayTraffic, EveryNodeCarriesTrafficWithV2rayAsTheMainCore) {
  auto p = start_with({{"core_type", "xray"}});
  ASSERT_TRUE(p && attached.port);
  const auto imported = import_all();
  expect_left_out_with_reasons(imported);
  EXPECT_EQ(imported.at("links").notes,
            Json::parse(R"([{"name":"link vmess auto","note":"tcp with header auto: read as plain tcp"}])"));
  // The HTTP side of the mixed port, once for each import path.
  const std::set<std::string> through_http = {"link vmess ws", "clash vless http", "singbox trojan"};
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const auto& sub = imported.at(c.subscription);
    ASSERT_TRUE(sub.nodes.contains(c.name)) << "not imported";
    const auto started = start_on(sub, sub.nodes.at(c.name));
    if (started.status != 200u) {
      ADD_FAILURE() << "the core did not start: " << started.body;
      continue;
    }
    expect_carried_by(c.server);
    if (!through_http.contains(c.name)) continue;
    std::ofstream(bin / "mixed-inbound-as") << "http";
    ASSERT_EQ(call("stop_proxy").status, 200u);
    ASSERT_EQ(call("start_proxy").status, 200u);
    expect_carried_by(c.server, true);
    std::filesystem::remove(bin / "mixed-inbound-as");
  }

  // A legacy stream cipher beside an AEAD one: the legacy node is left out
  // (Xray's node choice refuses it too) and the current node moves to the
  // AEAD one.
  const auto& legacy = imported.at("legacy");
  const auto legacy_lines = servers_->list.at(servers_->index_of("ss-legacy")).lines();
  EXPECT_NE(call("set_current_node", Json{{"nodeId", legacy.nodes.at("legacy cfb")}}.dump()).status, 200u);
  ASSERT_EQ(start_on(legacy).status, 200u);
  expect_carried_by("ss");
  EXPECT_EQ(servers_->list.at(servers_->index_of("ss-legacy")).lines(), legacy_lines);
  EXPECT_EQ(call_json("get_proxy_status")["current_node_id"], legacy.nodes.at("legacy gcm"));

  // Legacy ciphers alone: the start answers the check's reason with its count.
  const auto& only = imported.at("legacy only");
  const auto refused = start_on(only);
  EXPECT_NE(refused.status, 200u);
  EXPECT_EQ(Json::parse(refused.body, nullptr, false),
            "config error: 当前启用的节点均不被 Xray 内核支持（2 个 shadowsocks 节点：" + std::string(k_legacy_reason) +
                "）。请导入兼容订阅或切回 sing-box 内核");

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
                       // one port for each node the cores share out
                       {"sidecar_port", testing::free_port_range(32)}});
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
    // The main core's mixed port serves both sides.
    expect_carried_by(c.server);
    expect_carried_by(c.server, true);
  }
  ASSERT_EQ(call("stop_proxy").status, 200u);
  EXPECT_EQ(quit(*p), 0);
}

}  // namespace
}  // namespace brevanto::e2e
