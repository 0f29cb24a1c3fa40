// Random stores built into sing-box, Xray and mihomo documents: every build
// either fails with a Config error or gives a document in which every
// reference resolves; sing-box's also repeats no tag, puts no field on an
// outbound whose type does not take it and gives endpoints IP prefixes only;
// mihomo's reads back as YAML with every rule line split into the fields it
// meant; Xray's brackets IPv6 hosts beside their ports and keeps its fake-IP
// pool at the top level. No document carries a value its core would refuse
// the whole document for (a cipher or VMess security outside the core's
// list, an id Xray cannot map, a WireGuard address that is no prefix, a
// bracketed server, a VLESS flow its core does not run, a MASQUE mode mihomo does not run, a raw
// entry without a type or a key its type requires) nor a Shadowsocks node whose plugin or ShadowTLS layer
// its core would drop; mihomo's static hosts stand at the root. The
// delegation plan keeps its ports rising and off the main listeners.
#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "../tests/support/singbox_checker.hpp"
#include "config/mihomo/mihomo_config.hpp"
#include "config/sidecar_plan.hpp"
#include "config/singbox/singbox_config.hpp"
#include "config/xray/xray_config.hpp"
#include "domain/dns_builtin.hpp"
#include "domain/settings.hpp"
#include "subscription/yaml_value.hpp"

namespace {

using namespace brevanto;

// Reads choices from the input; past its end every choice is 0.
class Choices {
 public:
  // The pointer is borrowed, not copied, so the bytes must outlive the object; the entry point
  // meets this by keeping its Choices on the stack for one call.
  Choices(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  // Takes one byte and reduces it by the remainder: a byte of 7 with n = 3 gives 1. Since a single
  // byte is drawn, an n above 256 would leave the upper choices out of reach. With n = 0 it
  // returns 0 without taking a byte.
  std::size_t pick(std::size_t n) { return n == 0 ? 0 : next() % n; }
  // Uses the lowest bit of one byte, so once the input has run out each flag is false and optional
  // parts stay unset.
  bool flag() { return next() & 1; }
  // The list must hold at least one element, because pick(0) answers 0 and list[0] would then read
  // past the end. The result refers into the list, so the list has to outlive it.
  template <class T>
  const T& of(const std::vector<T>& list) { return list[pick(list.size())]; }

 private:
  // Each draw moves on by one byte, so the order of draws is the input format: adding, removing or
  // reordering a draw shifts the meaning of the bytes behind it, and saved inputs then build a
  // different store.
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A cached rule-set file that exists without the target writing one: the
// builder only checks that the path names a regular file.
const std::filesystem::path& rule_set_file() {
  // On Linux this is a link to the running executable, and a file status check that follows links
  // sees a regular file. The static local gives callers one object, so the returned reference
  // stays valid.
  static const std::filesystem::path path = "/proc/self/exe";
  return path;
}

// A store can hold nine nodes but there are six ids, so repeated ids are common and certain from
// seven nodes on. The first two ids differ in their last four characters alone, which makes names
// built from a shortened id collide. The empty id is drawn too.
const std::vector<std::string> k_ids = {"aaaaaaaaaaaaaaaa1111", "aaaaaaaaaaaaaaaa2222", "bbbb", "c", "",
                                        "0123456789abcdef0123456789abcdef"};
// "HK 1", "jp" and "US west" are the names that the dialer-proxy values in k_raw point to, so
// those references sometimes resolve and sometimes dangle. Changing a name here cuts that tie.
const std::vector<std::string> k_names = {"HK 1", "香港 IPLC", "US west", "jp", "", "Ελλάς"};
const std::vector<std::string> k_words = {"hk", "US", " iplc ", "", "港", "*"};
// Several payloads hold characters that mean something to an output format: commas would add
// fields to a mihomo rule line, a line break would split it, and a quote or backslash needs
// escaping in JSON and YAML.
const std::vector<std::string> k_payloads = {"example.com", " *.Bücher.de", "..*", "", "10.0.0.0/8", "chrome.exe", "bad_-name", "a\"b\\c",
                                           "kw,with,comma", "a\nb", "10.0.0.0/8,no-resolve"};
// IPv6 appears both bare and in brackets, because the checks want no brackets in a separate server
// field but require them where host and port are joined.
const std::vector<std::string> k_servers = {"a.example.com", "192.0.2.1", "[2001:db8::1]", " host ", "", "2001:db8::2"};
// Sits on the edges of is_prefix: a plain address without a length, /128 on an IPv4 address, where
// 32 is the limit, and /129 on an IPv6 address, one above its limit.
const std::vector<std::string> k_local_addresses = {"172.19.0.1/32", "fd00::2/128", "10.0.0.2", "172.19.0.1/128",
                                                    "fd00::2/129", "x/8", ""};
// Mixes entries that are complete for their type with ones that lack required keys, and with text
// that is cut short, a sequence, empty, tagged, or repeats a key. A raw entry is drawn apart from
// the node's own config, so the two can disagree.
const std::vector<std::string> k_raw = {"{type: ss, server: s, port: 1, dialer-proxy: HK 1}",
                                       "{type: vmess, server: v, port: 2, dialer-proxy: jp, name: x}",
                                       "{type: mieru, server: m, port: 3}",
                                       "!t {type: ss, dialer-proxy: !s US west, \"a: b\": '#', x: [1, {y: null}]}",
                                       "{a: [", "- list", "", "{dialer-proxy: 5, k: k, k: j}",
                                       "{type: ss, server: s, port: 1, cipher: aes-128-gcm, password: p, dialer-proxy: HK 1}",
                                       "{type: vmess, server: v, port: 2, uuid: u, alterId: 0, cipher: auto}",
                                       "{server: n, port: 4, password: p}",
                                       "{type: foo, server: f, port: 5}",
                                       "{type: vless, server: x, port: 6, uuid: u, flow: \" XTLS-RPRX-VISION\"}",
                                       "{type: masque, server: m, port: 7, private-key: k, public-key: p, ip: 10.0.0.2, "
                                       "network: h3}",
                                       "{type: mieru, server: m, port-range: 1-2, transport: TCP, username: u, password: p}"};
// Differs in case, surrounding blanks and suffix, while the checks compare the written flow
// exactly. The udp443 form is accepted in an Xray document but refused in the other two.
const std::vector<std::string> k_vless_flows = {"xtls-rprx-vision", " XTLS-RPRX-Vision ", "xtls-rprx-direct", "xtls",
                                                "", " ", "xtls-rprx-vision-udp443"};
const std::vector<std::string> k_masque_networks = {"quic", "H2", "h3-l4proxy", "h3", " ", "QUIC"};
const std::vector<std::string> k_masque_addresses = {"10.0.0.2", "172.16.0.2/32", "fd00::2", "fd00::2/128", " ",
                                                     "x"};
const std::vector<std::string> k_ss_methods = {"aes-128-gcm", "aes-256-cfb", "rc4-md5", "bf-cfb", "AES-256-GCM",
                                              "2022-blake3-aes-128-gcm", "chacha20-ietf-poly1305", "xchacha20",
                                              "none", "m", ""};
const std::vector<std::string> k_vmess_security = {"auto", "zero", "aes-128-ctr", "unknown-cipher", "", "AES-128-GCM"};
// The 30 and 31 byte texts stand on either side of the limit in is_xray_id. The id with g and h in
// it has the length and dashes of a UUID, so it fails on the hex digit test alone.
const std::vector<std::string> k_user_ids = {"b831381d-6324-4d53-ad4f-8cda48b30811", "u", std::string(30, 'x'),
                                            std::string(31, 'x'), "a1a1b2b2-c3c3-d4d4-e5e5-f6f6g7h7h8h8", ""};
const std::vector<std::string> k_plugins = {"obfs-local", "v2ray-plugin", "shadow-tls", "kcptun", " "};
// The password of every Shadowsocks node with a plugin or a ShadowTLS layer:
// a document that cannot carry the layer must not carry the node.
const std::string k_layered_password = "layered";
const std::vector<std::string> k_nameservers = {"1.1.1.1", "tls://192.0.2.2", "https://dns.example/q", "system", "bogus://"};

// One byte picks the alternative: 0 to 16 have their own case and 17 falls to the default. A new
// case needs a larger pick(18), or it is not reached. Past the end of the input the choice is 0, a
// Shadowsocks node.
ProtocolConfig random_config(Choices& c) {
  switch (c.pick(18)) {
    case 0: {
      proto::Shadowsocks ss{.method = c.of(k_ss_methods), .password = "p"};
      if (c.flag()) ss.plugin = c.of(k_plugins);
      if (c.flag()) ss.shadow_tls = ShadowTlsOpts{.host = "h", .password = "p", .version = 3};
      // Marks the node so that check_xray_values can recognise it in the finished document by its
      // password. A plugin of one blank does not count as a layer, so such a node keeps "p" and
      // may be written.
      if (ss.shadow_tls || (ss.plugin && *ss.plugin != " ")) ss.password = k_layered_password;
      return ss;
    }
    // Braced initialisers are evaluated from left to right, so the id takes the first byte and the
    // security the second. As arguments of an ordinary call the order would be up to the compiler,
    // and one input could give different nodes.
    case 1: return proto::Vmess{.uuid = c.of(k_user_ids), .security = c.of(k_vmess_security)};
    case 2: return proto::Vless{.uuid = c.of(k_user_ids), .flow = c.of(k_vless_flows)};
    case 3: return proto::Trojan{.password = "p"};
    case 4: return proto::Hysteria2{.password = "p", .obfs = "salamander", .obfs_password = c.flag() ? "o" : ""};
    case 5: return proto::Tuic{.uuid = "u"};
    case 6: return proto::Socks5{};
    case 7: return proto::Http{};
    case 8: return proto::Hysteria{.auth = "a"};
    case 9: return proto::ShadowTls{.version = 3};
    case 10: return proto::Ssh{.user = "u"};
    case 11: return proto::Naive{};
    case 12: return proto::Tor{.executable_path = c.flag() ? "/bin/sh" : "tor"};
    case 13: {
      proto::WireGuard wg{.private_key = "k", .peer_public_key = "p"};
      // Adds none, one or two addresses; they are drawn independently, so the same one can appear
      // twice and a good one can stand beside a broken one.
      for (std::size_t i = c.pick(3); i > 0; --i) wg.local_address.push_back(c.of(k_local_addresses));
      return wg;
    }
    case 14: return proto::AnyTls{};
    case 15: return proto::Snell{.psk = "k", .version = static_cast<std::uint8_t>(c.pick(8))};
    case 16: {
      proto::Masque masque{.private_key = "k", .public_key = "p"};
      if (c.flag()) masque.network = c.of(k_masque_networks);
      if (c.flag()) masque.ip = c.of(k_masque_addresses);
      if (c.flag()) masque.ipv6 = c.of(k_masque_addresses);
      return masque;
    }
    default: return proto::Unknown{};
  }
}

ProxyNode random_node(Choices& c) {
  ProxyNode n;
  n.id = c.of(k_ids);
  n.name = c.of(k_names);
  n.server = c.of(k_servers);
  // Gives 0, 443 or 886, so a third of the choices is the port 0 that cannot be connected to.
  n.port = static_cast<std::uint16_t>(c.pick(3) * 443);
  n.config = random_config(c);
  // For bytes divisible by 8 the label is drawn separately from the config, so builders also meet
  // nodes whose protocol and config disagree. The cast relies on the enumerators running from 0
  // without gaps up to k_protocol_count.
  n.protocol = c.pick(8) == 0 ? static_cast<Protocol>(c.pick(k_protocol_count)) : protocol_of(n.config);
  // Presence and the enabled switch are separate draws, so a TLS block can be there but switched
  // off, even with a Reality key in it.
  if (c.flag()) n.tls = TlsConfig{.enabled = c.flag(), .utls_fingerprint = "chrome",
                                  .reality_public_key = c.flag() ? std::optional<std::string>("pk") : std::nullopt};
  // A draw of 0 leaves the transport unset, which differs from case 4, where a Tcp transport is
  // set explicitly.
  switch (c.pick(8)) {
    case 1: n.transport = transport::Ws{.path = "/ws"}; break;
    case 2: n.transport = transport::Grpc{}; break;
    case 3: n.transport = transport::Xhttp{}; break;
    case 4: n.transport = transport::Tcp{}; break;
    case 5: n.transport = transport::HttpUpgrade{.path = "/up", .host = c.flag() ? "h.example" : ""}; break;
    case 6: n.transport = transport::Http{.host = std::vector<std::string>{"h1.example", "h2.example"}}; break;
    case 7: n.transport = transport::TcpHttp{.path = std::vector<std::string>{"/a"}}; break;
    default: break;
  }
  if (c.flag()) {
    n.server_dns = ServerDns{.nameservers = {c.of(k_nameservers), c.of(k_nameservers)}};
    // Must stay inside the outer condition: it writes through server_dns, which has a value only
    // after the assignment above.
    if (c.flag()) n.server_dns->host = "203.0.113.1";
  }
  if (c.flag()) n.latency_ms = static_cast<std::uint32_t>(c.pick(200));
  if (c.pick(4) == 0) n.raw = c.of(k_raw);
  return n;
}

Rule random_rule(Choices& c, const std::vector<ProxyNode>& nodes) {
  Rule r;
  r.id = c.of(k_ids);
  // Shifts 0 to 4 down to -2 to 2, so a list of rules holds negative and equal orders.
  r.ord = static_cast<std::int32_t>(c.pick(5)) - 2;
  r.type = static_cast<RuleType>(c.pick(6));
  r.payload = c.of(k_payloads);
  r.target = static_cast<RuleTarget>(c.pick(6));
  r.enabled = c.pick(4) != 0;
  // With no nodes the test stops before the flag and takes no byte; otherwise the division in pick
  // would have nothing to choose from and the index would read an empty vector.
  if (!nodes.empty() && c.flag()) r.node_id = nodes[c.pick(nodes.size())].id;
  if (c.flag()) r.smart_include = {c.of(k_words)};
  // Chains are numbered up to a count of 0 to 2, so "chain-2" dangles when one chain exists and
  // both names do when there is none.
  if (c.flag()) r.chain_id = c.flag() ? "chain-1" : "chain-2";
  return r;
}

// "host:port" with a host that holds no colon, or "[IPv6]:port".
bool joins_host_and_port(const std::string& text) {
  // Searches from the right because an IPv6 host has colons of its own. "[2001:db8::1]:443" splits
  // before 443, while the unbracketed "2001:db8::1" splits into "2001:db8:" and "1" and is refused
  // for the colon left in the host.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size()) return false;
  if (text.substr(colon + 1).find_first_not_of("0123456789") != std::string::npos) return false;
  const auto host = text.substr(0, colon);
  // Looking for a bracket from index 1 must find the closing one at the very end, so a second
  // bracket inside the host is refused.
  if (host.starts_with('[')) return host.ends_with(']') && host.find_first_of("[]", 1) == host.size() - 1;
  return host.find_first_of(":[]") == std::string::npos;
}

// What each core's configuration reader accepts, written out here apart from
// the builders so that a builder and its check cannot drift together. An
// empty VMess security is sing-box's and Xray's default; mihomo has none.
const std::set<std::string> k_singbox_ss = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "none", "aes-128-gcm",
    "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr",
    "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20"};
// Compared after lower(), so a method in capitals passes here, while the sing-box and mihomo lists
// are compared as written.
const std::set<std::string> k_xray_ss = {
    "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm", "2022-blake3-chacha20-poly1305", "aes-128-gcm",
    "aead_aes_128_gcm", "aes-256-gcm", "aead_aes_256_gcm", "chacha20-poly1305", "chacha20-ietf-poly1305",
    "aead_chacha20_poly1305", "xchacha20-poly1305", "xchacha20-ietf-poly1305", "aead_xchacha20_poly1305", "none",
    "plain"};
const std::set<std::string> k_mihomo_ss = {
    "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-gcm",
    "aes-192-gcm", "aes-256-gcm", "aes-128-ccm", "aes-192-ccm", "aes-256-ccm", "aes-128-gcm-siv", "aes-256-gcm-siv",
    "chacha20-ietf", "chacha20", "xchacha20", "chacha20-ietf-poly1305", "xchacha20-ietf-poly1305",
    "chacha8-ietf-poly1305", "xchacha8-ietf-poly1305", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305", "lea-128-gcm", "lea-192-gcm", "lea-256-gcm", "rabbit128-poly1305", "aegis-128l",
    "aegis-256", "aez-384", "deoxys-ii-256-128", "rc4-md5", "none"};
// Also serves the mihomo check. There an empty cipher fails, since it is not in the set, while the
// sing-box check lets an empty security through before it looks here.
const std::set<std::string> k_singbox_vmess = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305", "aes-128-ctr"};
const std::set<std::string> k_xray_vmess = {"auto", "none", "zero", "aes-128-gcm", "chacha20-poly1305"};
// The keys mihomo requires of an entry of each type besides its name ("a|b":
// one of the two); a type outside the list stops its document.
const std::map<std::string, std::vector<std::string>> k_mihomo_required = {
    {"direct", {}},
    {"dns", {}},
    {"ss", {"server", "port", "password", "cipher"}},
    {"ssr", {"server", "port", "password", "cipher", "obfs"}},
    {"snell", {"server", "port"}},
    {"socks5", {"server", "port"}},
    {"http", {"server", "port"}},
    {"vmess", {"server", "port", "uuid", "alterId", "cipher"}},
    {"vless", {"server", "port", "uuid"}},
    {"trojan", {"server", "port", "password"}},
    {"hysteria", {"server", "up", "down"}},
    {"hysteria2", {"server"}},
    {"wireguard", {"private-key"}},
    {"tuic", {"server", "port"}},
    {"ssh", {"server", "port", "username"}},
    {"mieru", {"server", "port|port-range", "transport", "username", "password"}},
    {"anytls", {"server", "port", "password"}},
    {"sudoku", {"server", "port", "key"}},
    {"masque", {"server", "port", "private-key", "public-key", "ip|ipv6"}},
    {"trusttunnel", {"server", "port"}}};

// Changes ASCII letters only and does not depend on the locale; bytes of multi-byte UTF-8
// characters pass unchanged.
std::string lower(std::string text) {
  for (auto& ch : text) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  return text;
}

// "address/length": an IP literal and a length its family allows, no sign
// or leading zero.
bool is_prefix(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos) return false;
  const auto digits = text.substr(slash + 1);
  // The limit of three digits comes before std::stoi, which would throw on a number too large for
  // int. "0" passes, "032" fails for its leading zero.
  if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos ||
      (digits.size() > 1 && digits[0] == '0'))
    return false;
  const auto address = text.substr(0, slash);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return std::stoi(digits) <= 32;
  return inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1 && std::stoi(digits) <= 128;
}

bool is_hex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

// A UUID Xray parses, or a text of 1 to 30 bytes it maps to one.
bool is_xray_id(const std::string& id) {
  // Length decides which rule applies: up to 30 bytes any content passes, 31 matches no rule and
  // is refused, 32 must be bare hex digits and 36 the dashed form.
  if (!id.empty() && id.size() <= 30) return true;
  if (id.size() == 32) return std::all_of(id.begin(), id.end(), is_hex);
  if (id.size() != 36) return false;
  // The dashes at 8, 13, 18 and 23 part the text into groups of 8, 4, 4, 4 and 12; every other
  // position must be a hex digit.
  for (std::size_t i = 0; i < id.size(); ++i)
    if ((i == 8 || i == 13 || i == 18 || i == 23) ? id[i] != '-' : !is_hex(id[i])) return false;
  return true;
}

// Aborting is how a failed check reaches libFuzzer, which reports the crash and keeps the input.
// The reason and the document are printed first because nothing after the abort runs.
[[noreturn]] void refuse(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// The values of an Xray document that the core checks at load time.
void check_xray_values(const nlohmann::json& doc, const std::string& text) {
  // The document is const here, and nlohmann's operator[] on a const value requires the key to
  // exist. Optional parts therefore go through contains() or value(), and the plain subscripts
  // state what a built document must have.
  for (const auto& o : doc["outbounds"]) {
    const auto protocol = o.value("protocol", "");
    // One branch is an existing member and the other a temporary, so the conditional yields a
    // copy; binding it to a const reference keeps it alive for the whole iteration.
    const auto& settings = o.contains("settings") ? o["settings"] : nlohmann::json::object();
    for (const char* list : {"servers", "vnext"})
      if (settings.contains(list))
        for (const auto& server : settings[list])
          if (server.value("address", "").find_first_of("[]") != std::string::npos)
            refuse("bracketed Xray server address", text);
    if (protocol == "http" && !settings.contains("servers")) refuse("Xray http outbound without servers", text);
    if (protocol == "shadowsocks")
      for (const auto& server : settings["servers"]) {
        if (!k_xray_ss.contains(lower(server.value("method", "")))) refuse("Xray shadowsocks method", text);
        if (server.value("password", "") == k_layered_password) refuse("Xray carries a layered shadowsocks node", text);
      }
    // These two protocols keep their users under "vnext", one level deeper than the "servers" list
    // read for Shadowsocks above.
    if (protocol == "vmess" || protocol == "vless")
      for (const auto& server : settings["vnext"])
        for (const auto& user : server["users"]) {
          if (!is_xray_id(user.value("id", ""))) refuse("Xray user id", text);
          if (protocol == "vmess" && !user.value("security", "").empty() &&
              !k_xray_vmess.contains(lower(user.value("security", ""))))
            refuse("Xray vmess security", text);
          // The contains() test makes a missing flow acceptable, but a flow that is written as an
          // empty string is refused.
          if (protocol == "vless" && user.contains("flow") && user.value("flow", "") != "xtls-rprx-vision" &&
              user.value("flow", "") != "xtls-rprx-vision-udp443")
            refuse("Xray vless flow", text);
        }
    if (protocol == "wireguard")
      for (const auto& address : settings.value("address", nlohmann::json::array()))
        if (!address.is_string() || !is_prefix(address.get<std::string>())) refuse("Xray wireguard address", text);
  }
}

// The values of a sing-box document that the core checks at load time.
void check_singbox_values(const nlohmann::json& doc, const std::string& text) {
  // Names are compared without lowering their case, so "AES-256-GCM" copied straight from a node
  // would be refused. A Shadowsocks outbound without a method fails too, as the empty default is
  // not in the list.
  for (const auto& o : doc["outbounds"]) {
    const auto type = o.value("type", "");
    if (o.value("server", "").find_first_of("[]") != std::string::npos) refuse("bracketed sing-box server", text);
    if (type == "snell") refuse("sing-box snell outbound", text);
    if (type == "shadowsocks" && !k_singbox_ss.contains(o.value("method", ""))) refuse("sing-box shadowsocks method", text);
    if (type == "vmess" && !o.value("security", "").empty() && !k_singbox_vmess.contains(o.value("security", "")))
      refuse("sing-box vmess security", text);
    // The list here is one flow shorter than Xray's: "xtls-rprx-vision-udp443" must not reach a
    // sing-box document.
    if (type == "vless" && o.contains("flow") && o.value("flow", "") != "xtls-rprx-vision") refuse("sing-box vless flow", text);
  }
  for (const auto& e : doc.value("endpoints", nlohmann::json::array()))
    for (const auto& peer : e.value("peers", nlohmann::json::array()))
      if (peer.value("address", "").find_first_of("[]") != std::string::npos) refuse("bracketed wireguard peer", text);
}

// Every rule of an Xray document names an outbound or a balancer it has;
// WireGuard endpoints keep host and port apart; the fake-IP pool stands at
// the top level, where Xray reads it, whenever "fakedns" serves.
void check_xray_document(const std::string& text) {
  // The last argument turns parse exceptions off, so broken text comes back as a discarded value,
  // which the next line turns into an abort.
  const auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) std::abort();
  check_xray_values(doc, text);
  // A missing endpoint becomes an empty string, which joins_host_and_port refuses because it has
  // no colon.
  for (const auto& o : doc["outbounds"])
    if (o.value("protocol", "") == "wireguard")
      for (const auto& peer : o["settings"]["peers"])
        if (!joins_host_and_port(peer.value("endpoint", ""))) {
          std::fprintf(stderr, "endpoint %s\n", peer.dump().c_str());
          std::abort();
        }
  if (doc.contains("dns") && doc["dns"].contains("fakedns")) std::abort();
  bool serves_fake = false;
  if (doc.contains("dns"))
    for (const auto& server : doc["dns"]["servers"]) serves_fake = serves_fake || server == "fakedns";
  // Tests both directions: a "fakedns" server without a pool aborts, and so does a pool that no
  // server uses.
  if (serves_fake != doc.contains("fakedns")) std::abort();
  // Outbound and balancer tags stay in separate lists, so an outboundTag that names a balancer
  // counts as dangling.
  std::vector<std::string> outbounds, balancers;
  for (const auto& o : doc["outbounds"]) outbounds.push_back(o["tag"]);
  for (const auto& b : doc["routing"].value("balancers", nlohmann::json::array())) balancers.push_back(b["tag"]);
  const auto has = [](const std::vector<std::string>& tags, const std::string& tag) {
    return std::find(tags.begin(), tags.end(), tag) != tags.end();
  };
  for (const auto& rule : doc["routing"]["rules"]) {
    // A rule with neither key looks up the empty string among the balancers and so fails unless a
    // balancer has an empty tag.
    const bool ok = rule.contains("outboundTag") ? has(outbounds, rule["outboundTag"])
                                                  : has(balancers, rule.value("balancerTag", std::string()));
    if (!ok) {
      std::fprintf(stderr, "dangling rule %s\n", rule.dump().c_str());
      std::abort();
    }
  }
}

[[noreturn]] void fail(const std::string& what, const std::string& text) {
  std::fprintf(stderr, "%s\n%s\n", what.c_str(), text.c_str());
  std::abort();
}

// A missing list gives no names. A list that is present must be a sequence whose items each have a
// text "name", since the pointers are dereferenced without a test.
std::vector<std::string> names_in(const yaml::Value* list) {
  std::vector<std::string> out;
  if (list == nullptr) return out;
  for (const auto& item : *list->as_sequence()) out.push_back(*item.find("name")->as_string());
  return out;
}

// Every group member, rule target, upstream and listener of a mihomo
// document names a proxy or group it has; names are unique.
void check_mihomo_document(const std::string& text, bool sidecar) {
  const auto doc = yaml::parse_yaml(text);
  if (!doc || doc->as_mapping() == nullptr) fail("mihomo document does not read back", text);
  const auto proxies = names_in(doc->find("proxies"));
  // Proxies and groups share one name space, so a group named like a proxy is a repeat as well.
  // The sort must come first: adjacent_find sees equal names only side by side, and the binary
  // search in the lambda needs the order.
  auto known = proxies;
  const auto groups = names_in(doc->find("proxy-groups"));
  known.insert(known.end(), groups.begin(), groups.end());
  std::sort(known.begin(), known.end());
  if (std::adjacent_find(known.begin(), known.end()) != known.end()) fail("repeated proxy or group name", text);
  const auto has = [&](const std::string& name) {
    return name == "DIRECT" || name == "REJECT" || std::binary_search(known.begin(), known.end(), name);
  };
  for (const auto& p : *doc->find("proxies")->as_sequence())
    if (const auto* up = p.find("dialer-proxy"); up != nullptr && up->as_string() && !has(*up->as_string()))
      fail("dangling dialer-proxy " + *up->as_string(), text);
  if (const auto* list = doc->find("proxy-groups"))
    for (const auto& g : *list->as_sequence())
      for (const auto& member : *g.find("proxies")->as_sequence())
        if (!has(*member.as_string())) fail("dangling group member " + *member.as_string(), text);
  if (const auto* list = doc->find("listeners"))
    for (const auto& l : *list->as_sequence())
      if (const auto* proxy = l.find("proxy"); proxy != nullptr && !has(*proxy->as_string()))
        fail("dangling listener proxy", text);
  if (sidecar && doc->find("proxy-groups") != nullptr) fail("sidecar with groups", text);
  // mihomo splits a line at every comma: TYPE,payload,target[,no-resolve],
  // or MATCH,target; logic lines hold their own brackets.
  for (const auto& line : *doc->find("rules")->as_sequence()) {
    const std::string& whole = *line.as_string();
    std::vector<std::string> fields;
    // At the last field comma is npos; the length passed to substr is then too large and is cut to
    // the end of the line, after which the loop stops.
    for (std::size_t start = 0;;) {
      const auto comma = whole.find(',', start);
      fields.push_back(whole.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    // Commas inside the brackets split these lines into an unpredictable number of fields, so the
    // count is not tested; the target still follows the last comma.
    if (fields[0] == "AND" || fields[0] == "OR" || fields[0] == "NOT") {
      if (!has(fields.back())) fail("dangling rule target in " + whole, text);
      continue;
    }
    const bool matches_all = fields[0] == "MATCH";
    if (!matches_all && fields.size() == 4 && fields[3] == "no-resolve") fields.pop_back();
    if (fields.size() != (matches_all ? 2u : 3u)) fail("rule line with shifted fields: " + whole, text);
    if (!has(fields.back())) fail("dangling rule target in " + whole, text);
    if (whole.find_first_of("\r\n") != std::string::npos) fail("rule line with a line break", text);
  }
  // Policy keys are read as comma-separated domain lists.
  if (const auto* dns = doc->find("dns"))
    if (const auto* policy = dns->find("nameserver-policy"))
      for (const auto& entry : *policy->as_mapping())
        if (entry.key.as_string()->find(',') != std::string::npos) fail("policy key with a comma", text);
  // Static hosts inside "dns" are never read; one at the root is, with use-hosts.
  if (const auto* dns = doc->find("dns"); dns != nullptr && dns->find("hosts") != nullptr) fail("hosts under dns", text);
  // Root hosts need a dns section with use-hosts set to true; a sidecar document is exempt from
  // this.
  if (const auto* hosts = doc->find("hosts"); hosts != nullptr && !sidecar) {
    const auto* dns = doc->find("dns");
    const auto* use = dns != nullptr ? dns->find("use-hosts") : nullptr;
    if (use == nullptr || use->as_bool() == nullptr || !*use->as_bool()) fail("hosts without dns.use-hosts", text);
  }
  for (const auto& p : *doc->find("proxies")->as_sequence()) {
    // Answers the empty string both for a missing key and for a value that is not text, so for a
    // required name such as the cipher both cases end in a refusal.
    const auto text_at = [&](const char* key) -> std::string {
      const auto* v = p.find(key);
      return v != nullptr && v->as_string() != nullptr ? *v->as_string() : std::string();
    };
    const auto type = text_at("type");
    if (text_at("server").find_first_of("[]") != std::string::npos) fail("bracketed mihomo server", text);
    const auto required = k_mihomo_required.find(type);
    if (required == k_mihomo_required.end()) fail("mihomo entry of no type it knows", text);
    for (const auto& keys : required->second) {
      bool present = false;
      // Tries each name between the bars. For "port|port-range" the first round reads "port" and
      // moves start to 5, the second reads "port-range" and moves it to 16, past the length of 15,
      // which ends the loop. A key whose value is null counts as absent.
      for (std::size_t start = 0; start <= keys.size();) {
        const auto bar = std::min(keys.find('|', start), keys.size());
        const auto* v = p.find(keys.substr(start, bar - start));
        present = present || (v != nullptr && !v->is_null());
        start = bar + 1;
      }
      if (!present) fail("mihomo " + type + " entry without " + keys, text);
    }
    // Raw entries of the random store carry ciphers of the lists; their model
    // is random, so only what is written is checked here.
    if (type == "ss" && !k_mihomo_ss.contains(text_at("cipher"))) fail("mihomo shadowsocks cipher", text);
    if (type == "vmess" && !k_singbox_vmess.contains(text_at("cipher"))) fail("mihomo vmess cipher", text);
    if (type == "vless" && p.find("flow") != nullptr && text_at("flow") != "xtls-rprx-vision") fail("mihomo vless flow", text);
    // The key may be left out, but if written it must be exactly "h2"; the capital "H2" of the
    // random list has to be lowered or dropped by the builder.
    if (type == "masque" && p.find("network") != nullptr && text_at("network") != "h2") fail("mihomo masque mode", text);
    if (type == "masque")
      for (const auto& [key, family] : {std::pair{"ip", AF_INET}, std::pair{"ipv6", AF_INET6}}) {
        if (p.find(key) == nullptr) continue;
        auto address = text_at(key);
        address = address.substr(0, address.find('/'));
        std::array<unsigned char, 16> bytes{};
        if (inet_pton(family, address.c_str(), bytes.data()) != 1) fail(std::string("mihomo masque ") + key, text);
      }
    if (type == "wireguard")
      for (const char* key : {"ip", "ipv6"})
        if (p.find(key) != nullptr && !is_prefix(text_at(key))) fail(std::string("mihomo wireguard ") + key, text);
  }
  // mihomo knows no "httpupgrade" network: it would connect without the upgrade.
  for (const auto& p : *doc->find("proxies")->as_sequence())
    if (const auto* network = p.find("network"); network != nullptr && network->as_string() &&
                                                 *network->as_string() == "httpupgrade")
      fail("httpupgrade network", text);
}

void check_plan(const AppSettings& settings, const std::optional<std::vector<config::SidecarAssignment>>& plan) {
  // Having no plan is a valid answer, but a plan that exists must hold at least one entry.
  if (!plan) return;
  if (plan->empty() || plan->size() > config::k_max_sidecar_nodes) std::abort();
  // Zero means that no entry has been seen yet. Strictly rising ports also cannot repeat, and a
  // 16-bit port that wrapped from 65535 to 0 would fail the same comparison.
  std::uint32_t last = 0;
  for (const auto& e : *plan) {
    if (e.core == CoreKind::Singbox || (last != 0 && e.port <= last)) std::abort();
    if (e.port == settings.mixed_port || e.port == settings.api_port || e.port == 26486) std::abort();
    last = e.port;
  }
}

}  // namespace

// One input gives one set of nodes and build inputs, which the Xray, mihomo and sing-box builders
// all receive, so a failure in one can be compared with the others. A Config error is an accepted
// answer from each builder; any other kind of error aborts.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Choices c(data, size);
  std::vector<ProxyNode> nodes;
  for (std::size_t i = c.pick(10); i > 0; --i) nodes.push_back(random_node(c));
  // Answers "gone", an id outside k_ids, for about one draw in five and whenever there are no
  // nodes, so references to missing nodes reach pools, chains, rule sets and plans.
  auto node_id = [&] { return nodes.empty() || c.pick(5) == 0 ? std::string("gone") : nodes[c.pick(nodes.size())].id; };

  config::ConfigBuildInputs in;
  in.controller_secret = "s";
  // The path is meant to name no file, so that no hosts entries of the machine running the target
  // take part and an input behaves the same elsewhere.
  in.hosts_file = "/nonexistent/hosts";
  in.mixed_port = 2080;
  in.api_port = 19090;
  in.allow_lan = c.flag();
  in.tun_enabled = c.flag();
  in.tun_ipv6_enabled = c.flag();
  in.block_quic = c.flag();
  in.bypass_lan = c.flag();
  in.tls_fragment_singbox = c.flag();
  in.tls_fragment_xray = c.flag();
  in.outbound_mode = static_cast<OutboundMode>(c.pick(3));
  in.auto_select = static_cast<AutoSelectMode>(c.pick(3));
  in.route_final = c.flag() ? "block" : "proxy";
  if (c.flag()) in.current_node_id = node_id();
  if (c.flag()) in.probe_inbound = config::ProbeInbound{.password = "p", .port = 30000};
  if (c.flag()) {
    // A plan that is present but empty is possible and differs from no plan. The loop counts down,
    // so two entries have ports 20892 and 20891; this hand-made plan does not go through
    // check_plan.
    in.sidecar_plan = std::vector<config::SidecarAssignment>{};
    for (std::size_t i = c.pick(3); i > 0; --i)
      in.sidecar_plan->push_back({node_id(), static_cast<std::uint16_t>(20890 + i), static_cast<CoreKind>(c.pick(3))});
  }
  for (std::size_t i = c.pick(3); i > 0; --i) {
    NodePool pool{.id = "pool-" + std::to_string(i)};
    // Either mode can be poor: an explicit pool may list the same node twice or missing ones, and
    // a keyword pool may draw the same word for both of its lists.
    if (c.flag()) pool.mode = pool_mode::Explicit{{node_id(), node_id()}};
    else pool.mode = pool_mode::Keyword{{c.of(k_words)}, {c.of(k_words)}};
    in.pools.push_back(std::move(pool));
  }
  for (std::size_t i = c.pick(3); i > 0; --i) {
    ProxyChain chain{.id = "chain-" + std::to_string(i)};
    // A chain gets 0 to 3 hops, so empty and single-hop chains occur, and its pool hops may name a
    // pool that was not made.
    for (std::size_t h = c.pick(4); h > 0; --h) {
      if (c.flag()) chain.hops.push_back(chain_hop::Node{node_id()});
      else chain.hops.push_back(chain_hop::Pool{c.flag() ? "pool-1" : "pool-2"});
    }
    in.chains.push_back(std::move(chain));
  }
  for (std::size_t i = c.pick(5); i > 0; --i) {
    RuleSet set{.id = i == 1 && c.flag() ? "system-geoip-cn" : "rs-" + std::to_string(i),
                .enabled = c.pick(4) != 0,
                .strategy = static_cast<RuleSetStrategy>(c.pick(7)),
                .dns_strategy = static_cast<RuleSetDnsStrategy>(c.pick(3))};
    // The node, the node list, the words and the chain are filled in whatever strategy was drawn,
    // so a set can carry values that do not belong to its strategy.
    set.node_id = node_id();
    for (std::size_t k = c.pick(3); k > 0; --k) set.node_ids.push_back(node_id());
    set.smart_include = {c.of(k_words)};
    set.chain_id = c.flag() ? "chain-1" : "chain-2";
    if (c.flag()) {
      set.remote = RemoteRuleSetConfig{.format = "binary"};
      // Leaves three states for a remote set: no cached path, a path to an existing file, and a
      // path to a missing one.
      if (c.flag()) set.remote->local_path = c.flag() ? rule_set_file().string() : "/nonexistent.srs";
      if (c.flag()) set.remote->contains_ip = c.flag();
    }
    for (std::size_t k = c.pick(6); k > 0; --k) set.rules.push_back(random_rule(c, nodes));
    in.rule_sets.push_back(std::move(set));
  }
  for (std::size_t i = c.pick(4); i > 0; --i) in.rules.push_back(random_rule(c, nodes));
  in.dns.fake_ip.enabled = c.flag();
  in.dns.hijack = c.flag();
  if (c.flag()) {
    in.dns.hosts.enabled = true;
    in.dns.hosts.entries = {HostsEntry{.domain = c.of(k_servers), .addr = c.flag() ? "192.0.2.9" : "x"}};
  }
  // One address has a port above 65535, the other a bracketed IPv6 host with a port, so parsing of
  // the DNS address meets a value out of range and a host full of colons.
  if (c.flag()) in.dns.remote_dns = {c.flag() ? "https://dns.example:99999/x" : "https://[::1]:8443/dns-query"};

  if (auto xray = config::build_xray_config(nodes, in)) {
    check_xray_document(xray->document);
  } else if (xray.error().kind != AppErrorKind::Config) {
    std::abort();
  }

  if (auto mihomo = config::build_mihomo_config(nodes, in)) {
    check_mihomo_document(mihomo->config, false);
  } else if (mihomo.error().kind != AppErrorKind::Config) {
    std::abort();
  }

  auto settings = default_app_settings();
  settings.multi_core_enabled = true;
  // 65534 leaves room for two ports, 65534 and 65535, before a 16-bit number wraps. The other
  // choices, 2079 to 2081, lie around the mixed port 2080 of the build inputs.
  settings.sidecar_port = static_cast<std::uint16_t>(c.flag() ? 65534 : 2079 + c.pick(3));
  settings.protocol_cores = {{std::string(protocol_name(static_cast<Protocol>(c.pick(k_protocol_count)))), "mihomo"},
                             {std::string(protocol_name(static_cast<Protocol>(c.pick(k_protocol_count)))), "xray"}};
  const auto plan = config::plan_sidecar_delegation(settings, in.chains, nodes);
  check_plan(settings, plan);
  std::vector<config::SidecarNode> delegated;
  // Nodes are delegated by a flag rather than taken from the plan, so the sidecar builder can meet
  // nodes that the plan leaves out. The port comes from the node's index and stays unique even
  // where ids repeat.
  for (std::size_t i = 0; i < nodes.size(); ++i)
    if (c.flag()) delegated.push_back({nodes[i], static_cast<std::uint16_t>(20890 + i)});
  if (auto sidecar = config::build_mihomo_sidecar_config(delegated)) {
    check_mihomo_document(sidecar->config, true);
  } else if (sidecar.error().kind != AppErrorKind::Config) {
    std::abort();
  }

  // The sing-box build stands last because its Config error returns from the function at once;
  // placed earlier, that return would skip the checks of the other documents.
  auto built = config::build_singbox_config(nodes, in);
  if (!built) {
    if (built.error().kind != AppErrorKind::Config) std::abort();
    return 0;
  }
  const auto doc = nlohmann::json::parse(built->document, nullptr, false);
  if (doc.is_discarded()) std::abort();
  check_singbox_values(doc, built->document);
  const auto problems = brevanto::testing::check_singbox_document(doc);
  // Prints the whole list of problems before aborting, so one run shows everything the checker
  // found in this document.
  if (!problems.empty()) {
    for (const auto& p : problems) std::fprintf(stderr, "%s\n", p.c_str());
    std::abort();
  }
  return 0;
}
