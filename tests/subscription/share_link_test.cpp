#include "subscription/share_link.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "domain/node_json.hpp"
#include "subscription/base64.hpp"
#include "support/sample_nodes.hpp"

namespace brevanto::subscription {
namespace {

using testing::config_of;

ProxyNode read(std::string_view link) {
  auto node = parse_share_link(link);
  EXPECT_TRUE(node.has_value()) << link << ": " << node.error();
  return node ? *node : ProxyNode{};
}

std::string vmess_link(std::string_view json, std::string_view prefix = "vmess://") {
  return std::string(prefix) + encode_base64(json);
}

// Every skip message of every reader, each with the first fault it meets.
TEST(ParseShareLink, ReportsEachFaultWithItsMessage) {
  struct Case {
    std::string link;
    std::string_view message;
  };
  const Case cases[] = {
      {"wireguard://k@h:1", "unsupported uri scheme: wireguard"},
      {"MASQUE://x", "unsupported uri scheme: masque"},
      {"Just Text", "unsupported uri scheme: just text"},
      {"vless://\xff@h:1", "invalid utf-8 in share link"},
      // VMess
      {"VmEss://e30=", "not vmess uri"},
      {"vmess://%%%", "base64 decode failed: invalid symbol 37 at offset 0"},
      {vmess_link("{\"add\":"), "vmess json: "},
      {vmess_link(R"({"port":1,"id":"u"})"), "vmess: missing add"},
      {vmess_link(R"({"add":5,"port":1,"id":"u"})"), "vmess: missing add"},
      {vmess_link(R"({"add":"h","id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":70000,"id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":"70000","id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":-1,"id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":443.5,"id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":"44a","id":"u"})"), "vmess: missing port"},
      {vmess_link(R"({"add":"h","port":1})"), "vmess: missing id"},
      {vmess_link(R"({"add":"h","port":1,"id":"u","net":"kcp"})"), "unsupported transport: kcp"},
      {vmess_link(R"({"add":"h","port":1,"id":"u"})") + "#name", "base64 decode failed: "},
      // VLESS and Trojan
      {"vless://h:1", "vless: missing uuid"},
      {"vless://u@h", "vless: missing port"},
      {"vless://u@:1", "vless: missing host"},
      {"vless://u@h:x", "vless url: invalid port number"},
      {"vless://u@h:1?type=quic", "unsupported transport: quic"},
      {"trojan://@h:1", "trojan: missing password"},
      {"trojan://p@h", "trojan: missing port"},
      {"trojan://p@[::1", "trojan url: invalid IPv6 address"},
      // Shadowsocks
      {"Ss://YWVzOnB3@h:1", "not ss uri"},
      {"ss://!!!@h:1", "base64 decode failed: invalid symbol 33 at offset 0"},
      {"ss://" + encode_base64("\xff:pw") + "@h:1", "invalid utf-8 sequence at byte 0"},
      {"ss://" + encode_base64("aes:pw"), "ss: missing @"},
      {"ss://" + encode_base64("aespw") + "@h:1", "ss: missing method:password"},
      {"ss://a:b@[::1]", "ss: invalid ipv6 hostport"},
      {"ss://a:b@host", "ss: missing port"},
      {"ss://a:b@host:99999", "ss: invalid port"},
      {"ss://a:b@h:1/?plugin=%3Bx%3D1", "ss: plugin without a name"},
      {"ss://a:b@h:1/?plugin=shadow-tls%3Bhost%3Dx", "ss: shadow-tls missing password"},
      // Hysteria family
      {"hy://h:1", "hysteria: missing auth"},
      {"hysteria://a@:1", "hysteria: missing host"},
      {"hy2://h", "hysteria2: missing password"},
      {"hy2://p@", "hysteria2: missing host"},
      {"hy2://p@h:1:2", "hysteria2 url: invalid port number"},
      {"tuic://:pw@h", "tuic: missing uuid"},
      {"tuic://u@", "tuic: missing host"},
      {"anytls://h:1", "anytls: missing password"},
      {"anytls://p@h", "anytls: missing port"},
      {"snell://h:1", "snell: missing psk"},
      {"snell://k@h", "snell: missing port"},
      {"naive+https://u@h", "naive: missing username/password"},
      {"naive://:p@h", "naive: missing username/password"},
      {"naive://u:p@", "naive: missing host"},
      // Plain proxies and the rest
      {"socks5://h", "socks: missing port"},
      {"socks://u:p@:1", "socks: missing host"},
      {"https://h", "http: missing port"},
      {"http://u@h:1:1", "http url: invalid port number"},
      {"ssh://u@h", "ssh: missing password or private key"},
      {"tor://", "tor: missing host"},
      {"shadowtls://p@h?version=4", "shadowtls: version must be 1, 2, or 3"},
      {"shadowtls://p@h?version=0", "shadowtls: version must be 1, 2, or 3"},
  };
  for (const auto& c : cases) {
    auto node = parse_share_link(c.link);
    ASSERT_FALSE(node.has_value()) << c.link;
    EXPECT_TRUE(node.error().starts_with(c.message)) << c.link << " gave: " << node.error();
  }
}

TEST(ParseShareLink, FillsTheFieldsEveryLinkCarries) {
  const auto node = read("  \r\nVLESS://uuid@Example.com:8443?security=tls#%E9%A6%99%E6%B8%AF%2001 \n");
  EXPECT_EQ(node.id, "");
  EXPECT_EQ(node.name, "香港 01");
  EXPECT_EQ(node.protocol, Protocol::Vless);
  EXPECT_EQ(node.server, "Example.com");
  EXPECT_EQ(node.port, 8443);
  EXPECT_EQ(node.source, "vless");
  EXPECT_EQ(node.raw, std::nullopt);
  EXPECT_EQ(node.udp, std::nullopt);
  EXPECT_EQ(node.server_dns, std::nullopt);
  EXPECT_EQ(node.latency_ms, std::nullopt);
}

TEST(ParseShareLink, ReadsVmessJson) {
  const auto node = read(vmess_link(R"({"v":"2","ps":"hk","add":"a.com","port":"+443","id":"u1","aid":"64",
      "scy":"aes-128-gcm","net":"WS","path":"/p","host":"cdn.com","tls":"tls","sni":"s.com"})"));
  EXPECT_EQ(node.name, "hk");
  EXPECT_EQ(node.server, "a.com");
  EXPECT_EQ(node.port, 443);
  EXPECT_EQ(config_of<proto::Vmess>(node), (proto::Vmess{.uuid = "u1", .alter_id = 64, .security = "aes-128-gcm"}));
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true, .server_name = "s.com"}));
  EXPECT_EQ(node.transport, Transport(transport::Ws{.path = "/p", .headers = {{{"Host", "cdn.com"}}}}));
  EXPECT_EQ(node.source, "vmess");
}

TEST(ParseShareLink, ReadsVmessFieldsByTheirFallbacks) {
  struct Case {
    std::string_view name, json;
    std::string_view node_name, server;
    std::uint16_t alter_id;
    std::string_view security;
    std::optional<TlsConfig> tls;
    Transport transport;
  };
  const Case cases[] = {
      {"name key and host as server", R"({"name":"n","host":"h","port":1,"id":"u","aid":"x1"})", "n", "h", 0, "auto",
       std::nullopt, transport::Tcp{}},
      {"ps not a text", R"({"ps":5,"name":"n","add":"h","port":1,"id":"u","aid":7,"security":"none"})", "vmess", "h", 7,
       "none", std::nullopt, transport::Tcp{}},
      {"empty ps kept, tls none", R"({"ps":"","add":"","port":0,"id":"u","tls":"none","scy":1})", "", "", 0, "auto",
       std::nullopt, transport::Tcp{}},
      {"tls from host, grpc service from path",
       R"({"add":"h","port":1,"id":"u","tls":"x","host":"sni.h","net":"grpc","path":"svc"})", "vmess", "h", 0, "auto",
       TlsConfig{.enabled = true, .server_name = "sni.h"}, transport::Grpc{.service_name = "svc"}},
      {"tls flag not a text", R"({"add":"h","port":1,"id":"u","tls":true,"net":"h2","host":"a"})", "vmess", "h", 0,
       "auto", std::nullopt, transport::Http{.host = std::vector<std::string>{"a"}}},
      {"h2 hosts as a comma list", R"({"add":"h","port":1,"id":"u","net":"h2","host":" h1.example , ,h2.example,","path":"/a,/b"})",
       "vmess", "h", 0, "auto", std::nullopt,
       transport::Http{.path = "/a,/b", .host = std::vector<std::string>{"h1.example", "h2.example"}}},
      {"http with only commas has no host", R"({"add":"h","port":1,"id":"u","net":"http","host":" , "})", "vmess", "h",
       0, "auto", std::nullopt, transport::Http{}},
      {"ws without host", R"({"add":"h","port":1,"id":"u","net":"ws","host":""})", "vmess", "h", 0, "auto",
       std::nullopt, transport::Ws{}},
      {"xhttp", R"({"add":"h","port":1,"id":"u","net":"splithttp","path":"/x","host":"a"})", "vmess", "h", 0, "auto",
       std::nullopt, transport::Xhttp{.path = "/x", .host = "a"}},
      {"tcp with header none", R"({"add":"h","port":1,"id":"u","net":"tcp","type":"none","path":"/p"})", "vmess", "h",
       0, "auto", std::nullopt, transport::Tcp{}},
      {"tcp with the http header", R"({"add":"h","port":1,"id":"u","net":"tcp","type":"HTTP","path":"/a, /b","host":"h1,h2"})",
       "vmess", "h", 0, "auto", std::nullopt,
       transport::TcpHttp{.path = std::vector<std::string>{"/a", "/b"}, .host = std::vector<std::string>{"h1", "h2"}}},
      {"http header without net", R"({"add":"h","port":1,"id":"u","type":"http"})", "vmess", "h", 0, "auto",
       std::nullopt, transport::TcpHttp{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = read(vmess_link(c.json));
    EXPECT_EQ(node.name, c.node_name);
    EXPECT_EQ(node.server, c.server);
    const auto config = config_of<proto::Vmess>(node);
    EXPECT_EQ(config.alter_id, c.alter_id);
    EXPECT_EQ(config.security, c.security);
    EXPECT_EQ(node.tls, c.tls);
    EXPECT_EQ(node.transport, c.transport);
  }
}

TEST(ParseShareLink, DecodesVmessInEveryBase64Form) {
  const std::string json = R"({"add":"h","port":443,"id":"u??>"})";
  std::string url_safe = encode_base64(json);
  for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (url_safe.ends_with('=')) url_safe.pop_back();
  std::string broken = encode_base64(json);
  broken.insert(10, "\r\n");
  for (const auto& link : {"VMESS://" + encode_base64(json), "vmess://" + url_safe, "vmess://" + broken}) {
    EXPECT_EQ(config_of<proto::Vmess>(read(link)).uuid, "u?\?>") << link;
  }
}

TEST(ParseShareLink, ReadsVlessTlsRealityAndTransports) {
  const auto node = read(
      "vless://u%40x@[2001:db8::1]:443?security=reality&sni=s&pbk=PK&sid=ab&fp=Chrome&alpn=h2,%20http/1.1"
      "&allowInsecure=1&insecure=0&flow=xtls-rprx-vision&packetEncoding=packetaddr&type=WS&host=cdn&path=%2Fws");
  EXPECT_EQ(node.server, "[2001:db8::1]");
  EXPECT_EQ(node.name, "vless-[2001:db8::1]-443");
  EXPECT_EQ(config_of<proto::Vless>(node),
            (proto::Vless{.uuid = "u@x", .flow = "xtls-rprx-vision", .packet_encoding = "xudp"}));
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true,
                                 .server_name = "s",
                                 .insecure = true,
                                 .alpn = std::vector<std::string>{"h2", "http/1.1"},
                                 .utls_fingerprint = "chrome",
                                 .reality_public_key = "PK",
                                 .reality_short_id = "ab"}));
  EXPECT_EQ(node.transport, Transport(transport::Ws{.path = "/ws", .headers = {{{"Host", "cdn"}}}}));

  struct Case {
    std::string_view name;
    std::string query;
    std::optional<TlsConfig> tls;
    Transport transport;
    std::optional<std::string> flow;
  };
  const std::string extra = R"({"b":1,"a":2})";
  const Case cases[] = {
      {"no security", "type=", std::nullopt, transport::Tcp{}, std::nullopt},
      {"TLS in capitals is no tls", "security=TLS&flow=", std::nullopt, transport::Tcp{}, std::nullopt},
      {"tls with host as sni, unknown fp", "security=tls&host=h&fp=made-up",
       TlsConfig{.enabled = true, .server_name = "h"}, transport::Tcp{}, std::nullopt},
      {"ws without host", "type=ws", std::nullopt, transport::Ws{}, std::nullopt},
      {"h2", "type=h2&host=a&path=/p", std::nullopt,
       transport::Http{.path = "/p", .host = std::vector<std::string>{"a"}}, std::nullopt},
      {"h2 hosts as a comma list", "type=http&host=a.example,%20b.example,", std::nullopt,
       transport::Http{.host = std::vector<std::string>{"a.example", "b.example"}}, std::nullopt},
      {"grpc service name", "type=grpc&serviceName=s1&service_name=s2", std::nullopt,
       transport::Grpc{.service_name = "s1"}, std::nullopt},
      {"grpc service_name", "type=grpc&service_name=s2", std::nullopt, transport::Grpc{.service_name = "s2"},
       std::nullopt},
      {"xhttp with json extra", "type=xhttp&mode=auto&extra=" + std::string("%7B%22b%22%3A1%2C%22a%22%3A2%7D"),
       std::nullopt, transport::Xhttp{.mode = "auto", .extra = R"({"a":2,"b":1})"}, std::nullopt},
      {"xhttp with base64 extra", "type=xhttp&extra=" + encode_base64(extra), std::nullopt,
       transport::Xhttp{.extra = R"({"a":2,"b":1})"}, std::nullopt},
      {"xhttp without json extra", "type=xhttp&extra=abc", std::nullopt, transport::Xhttp{}, std::nullopt},
      {"httpupgrade", "type=httpupgrade&host=a", std::nullopt, transport::HttpUpgrade{.host = "a"}, std::nullopt},
      {"tcp with header none", "type=tcp&headerType=none&host=a", std::nullopt, transport::Tcp{}, std::nullopt},
      {"tcp with the http header", "type=tcp&headerType=http&path=%2Fa&host=a.example,b.example", std::nullopt,
       transport::TcpHttp{.path = std::vector<std::string>{"/a"},
                          .host = std::vector<std::string>{"a.example", "b.example"}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto n = read("vless://u@h:1?" + c.query);
    EXPECT_EQ(n.tls, c.tls);
    EXPECT_EQ(n.transport, c.transport);
    EXPECT_EQ(config_of<proto::Vless>(n).flow, c.flow);
  }
}

TEST(ParseShareLink, ReadsTrojanWithTlsUnlessTheLinkTurnsItOff) {
  const auto node = read("trojan://p%3Aw@h.com:443?security=tls&peer=p&insecure=1&type=grpc&serviceName=g#T");
  EXPECT_EQ(node.name, "T");
  EXPECT_EQ(config_of<proto::Trojan>(node).password, "p:w");
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true, .server_name = "p"}));  // "insecure" is not a trojan key
  EXPECT_EQ(node.transport, Transport(transport::Grpc{.service_name = "g"}));
  EXPECT_EQ(read("trojan://p@h:1?allowInsecure=true&fp=firefox").tls,
            (TlsConfig{.enabled = true, .insecure = true, .utls_fingerprint = "firefox"}));
  // A plain Trojan server answers nothing to a TLS hello.
  for (const auto* link : {"trojan://p@h:1?security=none&sni=s", "trojan://p@h:1?security=NONE"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(read(link).tls, TlsConfig{});
  }
}

// No core sends TCP with another header than HTTP's: public node lists write
// "auto", or a header of another transport, for links that run plain TCP.
TEST(ParseShareLink, ReadsTcpWithAHeaderNoCoreSendsAsPlainTcpWithANote) {
  struct Case {
    std::string link;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {vmess_link(R"({"add":"h","port":1,"id":"u","net":"tcp","type":"auto"})"),
       "tcp with header auto: read as plain tcp"},
      {vmess_link(R"({"add":"h","port":1,"id":"u","type":"SRTP"})"), "tcp with header srtp: read as plain tcp"},
      {"vless://u@h:1?type=tcp&headerType=auto", "tcp with header auto: read as plain tcp"},
      {"vless://u@h:1?headerType=wechat-video", "tcp with header wechat-video: read as plain tcp"},
      {"trojan://p@h:1?type=tcp&headerType=auto", "tcp with header auto: read as plain tcp"},
      // Nothing named is nothing to note.
      {vmess_link(R"({"add":"h","port":1,"id":"u","net":"tcp","type":""})"), std::nullopt},
      {vmess_link(R"({"add":"h","port":1,"id":"u","net":"tcp","type":"none"})"), std::nullopt},
      {"vless://u@h:1?type=tcp&headerType=none", std::nullopt},
      // Beside another transport the header is not read at all.
      {vmess_link(R"({"add":"h","port":1,"id":"u","net":"ws","type":"auto"})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ProxyNode node;
    const auto read = read_share_link(c.link, node);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.note);
    if (c.note) EXPECT_EQ(node.transport, Transport(transport::Tcp{}));
  }
}

TEST(ParseShareLink, ReadsShadowsocksInBothForms) {
  struct Case {
    std::string_view name;
    std::string link;
    std::string_view node_name, server;
    std::uint16_t port;
    std::string_view method, password;
  };
  const std::string user_b64 = encode_base64("aes-256-gcm:pa:ss");
  std::string user_url_safe = encode_base64("chacha20-ietf-poly1305:?\?>>");
  for (auto& c : user_url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (user_url_safe.ends_with('=')) user_url_safe.pop_back();
  const Case cases[] = {
      {"base64 user info", "ss://" + user_b64 + "@1.2.3.4:8388#%F0%9F%87%AD%F0%9F%87%B0", "🇭🇰", "1.2.3.4", 8388,
       "aes-256-gcm", "pa:ss"},
      {"url-safe unpadded user info", "ss://" + user_url_safe + "@h:1", "ss-h-1", "h", 1, "chacha20-ietf-poly1305",
       "?\?>>"},
      {"plain user info", "SS://2022-blake3-aes-128-gcm:a%2Bb%3D@h:1#", "", "h", 1, "2022-blake3-aes-128-gcm", "a+b="},
      {"whole body", "ss://" + encode_base64("aes-128-gcm:pw@[2001:db8::2]:443") + "#n", "n", "2001:db8::2", 443,
       "aes-128-gcm", "pw"},
      {"bracketed ipv6", "ss://m:p@[::1]:9", "ss-::1-9", "::1", 9, "m", "p"},
      {"empty method and password", "ss://:@h:1", "ss-h-1", "h", 1, "", ""},
      {"percent-encoded padding", "ss://YWVzLTEyOC1nY206cA%3D%3D@h:1", "ss-h-1", "h", 1, "aes-128-gcm", "p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto node = read(c.link);
    EXPECT_EQ(node.name, c.node_name);
    EXPECT_EQ(node.server, c.server);
    EXPECT_EQ(node.port, c.port);
    EXPECT_EQ(node.udp, true);
    EXPECT_EQ(node.tls, std::nullopt);
    EXPECT_EQ(node.transport, std::nullopt);
    EXPECT_EQ(node.source, "ss");
    const auto config = config_of<proto::Shadowsocks>(node);
    EXPECT_EQ(config.method, c.method);
    EXPECT_EQ(config.password, c.password);
    EXPECT_EQ(config.plugin, std::nullopt);
  }
}

// A plugin left out of the node would import "successfully" and never connect.
TEST(ParseShareLink, KeepsTheShadowsocksPlugin) {
  struct Case {
    std::string_view name, link;
    proto::Shadowsocks config;
  };
  const Case cases[] = {
      {"obfs with options",
       "ss://YWVzLTI1Ni1nY206cHc@h:1/?plugin=obfs-local%3Bobfs%3Dhttp%3Bobfs-host%3Dexample.com#x",
       {.method = "aes-256-gcm",
        .password = "pw",
        .plugin = "obfs-local",
        .plugin_opts = "obfs=http;obfs-host=example.com"}},
      {"simple-obfs renamed",
       "ss://m:p@h:1?plugin=simple-obfs%3Bobfs%3Dtls",
       {.method = "m", .password = "p", .plugin = "obfs-local", .plugin_opts = "obfs=tls"}},
      {"v2ray-plugin without options",
       "ss://m:p@h:1/?plugin=v2ray-plugin",
       {.method = "m", .password = "p", .plugin = "v2ray-plugin"}},
      {"shadow-tls",
       "ss://m:p@h:1/?plugin=shadow-tls%3Bhost%3Dcloud.com%3Bpassword%3Ds%5C%3Bt%3Bversion%3D2",
       {.method = "m",
        .password = "p",
        .plugin = "shadow-tls",
        .shadow_tls = ShadowTlsOpts{.host = "cloud.com", .password = "s;t", .version = 2}}},
      {"empty plugin", "ss://m:p@h:1/?plugin=", {.method = "m", .password = "p"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(config_of<proto::Shadowsocks>(read(c.link)), c.config);
  }
}

TEST(ParseShareLink, ReadsHysteriaAndHysteria2) {
  auto node = read("hysteria://h.com?auth=secret&upmbps=10&up=20&down=50&obfs=xplus&tls=false");
  EXPECT_EQ(node.name, "hysteria-h.com-443");
  EXPECT_EQ(node.source, "hysteria");
  EXPECT_EQ(node.udp, true);
  EXPECT_EQ(node.tls, std::nullopt);
  EXPECT_EQ(config_of<proto::Hysteria>(node),
            (proto::Hysteria{.auth = "secret", .up_mbps = 10, .down_mbps = 50, .obfs = "xplus"}));
  node = read("hy://a%20b@h:1?auth=x&peer=p");
  EXPECT_EQ(node.source, "hy");
  EXPECT_EQ(config_of<proto::Hysteria>(node).auth, "a b");
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true, .server_name = "p"}));

  node = read(
      "HY2://pw@h.com?up=100%20Mbps&upmbps=5&down=fast&downmbps=7&obfs=salamander&obfs_password=o"
      "&sni=s&insecure=TRUE&alpn=h3");
  EXPECT_EQ(node.name, "hy2-h.com-443");
  EXPECT_EQ(node.source, "hysteria2");
  EXPECT_EQ(config_of<proto::Hysteria2>(node),
            (proto::Hysteria2{.password = "pw", .up_mbps = 100, .obfs = "salamander", .obfs_password = "o"}));
  EXPECT_EQ(
      node.tls,
      (TlsConfig{.enabled = true, .server_name = "s", .insecure = false, .alpn = std::vector<std::string>{"h3"}}));
}

// Servers with userpass authentication need both halves.
TEST(ParseShareLink, TakesTheWholeHysteria2UserPartAsPassword) {
  EXPECT_EQ(config_of<proto::Hysteria2>(read("hysteria2://user:p%40ss@h:1")).password, "user:p@ss");
  EXPECT_EQ(config_of<proto::Hysteria2>(read("hysteria2://user:@h:1")).password, "user");
}

TEST(ParseShareLink, ReadsTuicAnyTlsSnellAndNaive) {
  auto node = read(
      "tuic://uuid@h?peer=p&insecure=TRUE&alpn=h3,,spdy&congestion-controller=bbr&udp_relay_mode=quic"
      "&reduce_rtt=True");
  EXPECT_EQ(node.port, 443);
  EXPECT_EQ(config_of<proto::Tuic>(node), (proto::Tuic{.uuid = "uuid",
                                                       .password = "",
                                                       .congestion_control = "bbr",
                                                       .udp_relay_mode = "quic",
                                                       .zero_rtt_handshake = false}));
  EXPECT_EQ(
      node.tls,
      (TlsConfig{
          .enabled = true, .server_name = "p", .insecure = false, .alpn = std::vector<std::string>{"h3", "spdy"}}));
  EXPECT_EQ(config_of<proto::Tuic>(read("tuic://u:pw@h:1?reduce_rtt=1")).password, "pw");

  node = read("anytls://pw@h:1?insecure=TRUE&servername=s&fp=safari");
  EXPECT_EQ(node.udp, std::nullopt);
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true, .server_name = "s", .insecure = true, .utls_fingerprint = "safari"}));

  node = read("snell://psk@h:1?obfs-mode=http&host=bing.com&reuse=TRUE&userkey=&user-key=k&mode=Unshaped");
  EXPECT_EQ(config_of<proto::Snell>(node), (proto::Snell{.psk = "psk",
                                                         .version = 4,
                                                         .reuse = true,
                                                         .obfs_mode = "http",
                                                         .obfs_host = "bing.com",
                                                         .mode = "Unshaped"}));
  EXPECT_EQ(node.tls, std::nullopt);
  for (const auto& [query, version] : std::vector<std::pair<std::string, int>>{
           {"version=%2B2", 2}, {"version=300", 4}, {"version=", 4}, {"mode=fast", 4}}) {
    const auto snell = config_of<proto::Snell>(read("snell://k@h:1?" + query));
    EXPECT_EQ(snell.version, version) << query;
    if (query == "mode=fast") {
      EXPECT_EQ(snell.mode, std::nullopt);
    }
  }

  node = read("naive+quic://u:p@h");
  EXPECT_EQ(node.source, "naive");
  EXPECT_EQ(node.name, "naive-h-443");
  EXPECT_EQ(config_of<proto::Naive>(node), (proto::Naive{.username = "u", .password = "p", .quic = true}));
  EXPECT_EQ(node.tls, (TlsConfig{.enabled = true}));
  node = read("NAIVE+QUIC://u:p@h:1?quic=0");
  EXPECT_EQ(node.source, "naive+quic");
  EXPECT_FALSE(config_of<proto::Naive>(node).quic);
  EXPECT_TRUE(config_of<proto::Naive>(read("naive+https://u:p@h?quic=1")).quic);
}

TEST(ParseShareLink, ReadsSocksHttpSshAndShadowTls) {
  auto node = read("socks5://h:1080");
  EXPECT_EQ(node.source, "socks5");
  EXPECT_EQ(config_of<proto::Socks5>(node), proto::Socks5{});
  EXPECT_EQ(config_of<proto::Socks5>(read("socks://u%20x:p@h:1")), (proto::Socks5{.username = "u x", .password = "p"}));

  struct HttpCase {
    std::string_view link;
    std::optional<TlsConfig> tls;
  };
  const HttpCase http_cases[] = {
      {"https://u:p@H.com:8443", TlsConfig{.enabled = true}},
      {"https://h:443?tls=false", std::nullopt},
      {"http://h:80?tls=1&sni=s", TlsConfig{.enabled = true, .server_name = "s"}},
      {"http://h:80", std::nullopt},
  };
  for (const auto& c : http_cases) EXPECT_EQ(read(c.link).tls, c.tls) << c.link;
  node = read("https://u:p@H.com:443?path=/x");
  EXPECT_EQ(node.server, "h.com");
  EXPECT_EQ(node.port, 443);
  EXPECT_EQ(node.source, "https");
  EXPECT_EQ(node.udp, false);
  EXPECT_EQ(config_of<proto::Http>(node), (proto::Http{.username = "u", .password = "p", .path = "/x"}));

  node = read("ssh://h?password=q&private-key=KEY");
  EXPECT_EQ(node.port, 22);
  EXPECT_EQ(config_of<proto::Ssh>(node), (proto::Ssh{.user = "root", .password = "q", .private_key = "KEY"}));
  EXPECT_EQ(config_of<proto::Ssh>(read("ssh://me:pw@h:2?password=q&private_key_passphrase=x")),
            (proto::Ssh{.user = "me", .password = "pw", .private_key_passphrase = "x"}));

  struct StlsCase {
    std::string_view link;
    proto::ShadowTls config;
  };
  const StlsCase stls_cases[] = {
      {"shadowtls://pw@h?version=2", {.version = 2, .password = "pw"}},
      {"shadowtls://h?password=q&version=x", {.version = 3, .password = "q"}},
      {"shadowtls://h?version=300", {.version = 3}},
  };
  for (const auto& c : stls_cases) EXPECT_EQ(config_of<proto::ShadowTls>(read(c.link)), c.config) << c.link;
  EXPECT_EQ(read("shadowtls://h").tls, (TlsConfig{.enabled = true}));
}

// A Tor node runs a program on this machine; a link must not choose it.
TEST(ParseShareLink, ImportsTorWithoutAnythingItWouldRun) {
  const auto node = read("tor://h?executable_path=/tmp/evil&extra_args=--a,--b&data_directory=/tmp/d");
  EXPECT_EQ(node.name, "tor-h-1");
  EXPECT_EQ(node.server, "localhost");
  EXPECT_EQ(node.port, 0);
  EXPECT_EQ(node.source, "tor");
  EXPECT_EQ(config_of<proto::Tor>(node), proto::Tor{});
}

// Escapes that decode to bytes which are not UTF-8 must not reach a node.
TEST(ParseShareLink, ProducesOnlyValidUtf8) {
  const std::string links[] = {
      "vless://%FF%FE@h:1?host=%FF&type=ws&path=%C3#%FF",
      "ss://m:%ff@h:1#%C3",
      "ss://m:p@h:1/?plugin=obfs-local%3Bobfs%3D%FF",
      "trojan://p@h:1?sni=%E4%BD",
      "hy2://%FF@h:1?obfs=%FF",
  };
  for (const auto& link : links) {
    auto node = parse_share_link(link);
    ASSERT_TRUE(node.has_value()) << link << ": " << node.error();
    json::Value value = json::Value::object();
    proxy_node_fields_to_value(value, *node);
    EXPECT_NO_THROW((void)value.dump()) << link;  // the strict writer throws on invalid UTF-8
  }
  EXPECT_EQ(config_of<proto::Vless>(read("vless://%FF%FE@h:1")).uuid, "%FF%FE");
}

}  // namespace
}  // namespace brevanto::subscription
