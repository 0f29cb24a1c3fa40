// Reference integrity of a generated sing-box document: every tag that one
// part names exists in the part it names, no tag repeats, no group is empty,
// no outbound has a type the core lacks or carries a field its type does not
// take, and every endpoint's local addresses are IP prefixes. The core refuses
// a document that breaks any of these, so every generated document must pass.
#pragma once
#include <arpa/inet.h>

#include <array>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace brevanto::testing {

// Problems found, each a line of text; empty when the document is sound.
inline std::vector<std::string> check_singbox_document(const nlohmann::json& doc) {
  using Json = nlohmann::json;
  std::vector<std::string> problems;
  auto problem = [&](std::string text) { problems.push_back(std::move(text)); };
  // A missing key and a value that is not a string both read as empty text, so a malformed entry
  // ends up as a reported problem instead of a json exception.
  auto text_of = [](const Json& o, const char* key) -> std::string {
    const auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // array_at answers a reference, so its fallback has to live outside the lambda for as long as
  // callers iterate over it. A missing or mistyped list then simply runs no loop.
  const Json empty_array = Json::array();
  auto array_at = [&](const Json& o, const char* key) -> const Json& {
    const auto it = o.find(key);
    return it != o.end() && it->is_array() ? *it : empty_array;
  };

  // Accepted on an outbound of any known type, in addition to the type's own set in k_fields;
  // "direct" and "block" have empty sets and so take these alone.
  static const std::set<std::string> k_dial = {"type", "tag", "server", "server_port", "detour", "domain_resolver"};
  // Doubles as the list of known outbound types: one without an entry is reported as a problem.
  // When the generator starts to write a new type or field, it has to be added here too.
  static const std::map<std::string, std::set<std::string>> k_fields = {
      {"shadowsocks", {"method", "password", "plugin", "plugin_opts"}},
      {"vmess", {"uuid", "security", "alter_id", "tls", "transport"}},
      {"vless", {"uuid", "flow", "packet_encoding", "tls", "transport"}},
      {"trojan", {"password", "tls", "transport"}},
      {"hysteria2", {"password", "up_mbps", "down_mbps", "obfs", "tls"}},
      {"tuic", {"uuid", "password", "congestion_control", "udp_relay_mode", "zero_rtt_handshake", "tls"}},
      {"socks", {"version", "username", "password"}},
      {"http", {"username", "password", "path", "tls"}},
      {"hysteria", {"auth", "auth_str", "up_mbps", "down_mbps", "obfs", "tls"}},
      {"shadowtls", {"version", "password", "tls"}},
      {"ssh", {"user", "password", "private_key", "private_key_passphrase", "host_key"}},
      {"naive", {"username", "password", "quic", "tls"}},
      {"tor", {"executable_path", "extra_args", "data_directory"}},
      {"anytls", {"password", "tls"}},
      {"selector", {"outbounds", "default", "interrupt_exist_connections"}},
      {"urltest", {"outbounds", "url", "interval", "tolerance", "idle_timeout", "interrupt_exist_connections"}},
      {"direct", {}},
      {"block", {}},
  };
  static const std::set<std::string> k_endpoint_fields = {"type",  "tag", "address", "private_key", "peers",
                                                          "mtu",   "detour", "domain_resolver"};

  // Tags are gathered in full before any reference is checked, because an entry may name one that
  // comes later in the list. Outbounds and endpoints share the set: a tag used once in each counts
  // as repeated, and a detour may lead to either.
  std::set<std::string> outbound_tags;
  for (const char* list : {"outbounds", "endpoints"})
    for (const auto& o : array_at(doc, list)) {
      const auto tag = text_of(o, "tag");
      if (tag.empty()) problem(std::string(list) + ": an entry without tag");
      else if (!outbound_tags.insert(tag).second) problem("repeated tag " + tag);
    }
  std::set<std::string> dns_servers;
  // The conditional yields a temporary that the const reference keeps alive to the end of the
  // function. An absent section becomes an empty object, so the checks on its required names still
  // run and report them.
  const Json& dns = doc.contains("dns") ? doc["dns"] : Json::object();
  for (const auto& s : array_at(dns, "servers")) dns_servers.insert(text_of(s, "tag"));
  std::set<std::string> inbound_tags;
  for (const auto& i : array_at(doc, "inbounds")) inbound_tags.insert(text_of(i, "tag"));
  const Json& route = doc.contains("route") ? doc["route"] : Json::object();
  std::set<std::string> rule_set_tags;
  for (const auto& e : array_at(route, "rule_set")) {
    const auto tag = text_of(e, "tag");
    if (!rule_set_tags.insert(tag).second) problem("repeated rule set " + tag);
    const auto type = text_of(e, "type");
    if (type == "local") {
      // With an error_code, a path that cannot be examined answers false and becomes a "no file"
      // problem instead of throwing. The file must exist on the machine running the check, and a
      // relative path is resolved against the working directory.
      std::error_code ec;
      if (!std::filesystem::is_regular_file(text_of(e, "path"), ec)) problem("rule set " + tag + ": no file");
    } else if (type == "remote") {
      if (text_of(e, "url").empty()) problem("rule set " + tag + ": no url");
    } else if (type == "inline") {
      if (array_at(e, "rules").empty()) problem("rule set " + tag + ": no rules");
    } else {
      problem("rule set " + tag + ": type " + type);
    }
  }

  // Empty tags are never put in outbound_tags, so a reference that is absent or not a string,
  // which text_of reads as empty, is reported as missing.
  auto names_outbound = [&](const std::string& where, const std::string& tag) {
    if (!outbound_tags.contains(tag)) problem(where + " names missing outbound " + tag);
  };
  auto names_dns = [&](const std::string& where, const std::string& tag) {
    if (!dns_servers.contains(tag)) problem(where + " names missing DNS server " + tag);
  };
  auto names_rule_sets = [&](const std::string& where, const Json& rule) {
    // The type is tested first because get would throw on a value that is not a string; dump can
    // print either kind.
    for (const auto& r : array_at(rule, "rule_set"))
      if (!r.is_string() || !rule_set_tags.contains(r.get<std::string>()))
        problem(where + " names missing rule set " + r.dump());
  };

  for (const auto& o : array_at(doc, "outbounds")) {
    const auto tag = text_of(o, "tag");
    const auto type = text_of(o, "type");
    const auto fields = k_fields.find(type);
    // Without a field set there is nothing to compare the keys with, so an unknown type gives this
    // one problem and its other checks are skipped.
    if (fields == k_fields.end()) {
      problem(tag + ": outbound type " + type);
      continue;
    }
    // A trojan outbound tagged "a" that carries "uuid", for example, gives "a (trojan) takes no
    // uuid".
    for (const auto& [key, value] : o.items())
      if (!fields->second.contains(key) && !k_dial.contains(key)) problem(tag + " (" + type + ") takes no " + key);
    if (type == "selector" || type == "urltest") {
      if (array_at(o, "outbounds").empty()) problem(tag + ": empty group");
      for (const auto& m : array_at(o, "outbounds")) names_outbound(tag + " member", m.get<std::string>());
      // The default must be listed in this very group: with members "a" and "b", a default "c" is
      // reported even when an outbound "c" exists. Without the key nothing is checked.
      if (o.contains("default")) {
        const auto d = text_of(o, "default");
        bool member = false;
        for (const auto& m : array_at(o, "outbounds")) member = member || m == d;
        if (!member) problem(tag + ": default " + d + " is no member");
      }
    }
    if (o.contains("detour")) names_outbound(tag + " detour", text_of(o, "detour"));
    if (o.contains("domain_resolver")) names_dns(tag + " domain_resolver", text_of(o, "domain_resolver"));
    if (o.contains("plugin") && text_of(o, "plugin") != "obfs-local" && text_of(o, "plugin") != "v2ray-plugin")
      problem(tag + ": plugin " + text_of(o, "plugin"));
  }
  // "address/length" with an IP literal and a length its family allows.
  auto is_ip_prefix = [](const std::string& text) {
    // Allows one to three characters after the slash, which keeps the later stoi within 999. In
    // "fd00::2/128" the slash is at 7 and the size is 11, so 7 + 4 < 11 is false and the text goes
    // on; a fourth digit would be refused.
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash + 1 == text.size() || slash + 4 < text.size()) return false;
    const auto digits = text.substr(slash + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const auto address = text.substr(0, slash);
    std::array<unsigned char, 16> bytes{};
    if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return std::stoi(digits) <= 32;
    return inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1 && std::stoi(digits) <= 128;
  };
  for (const auto& e : array_at(doc, "endpoints")) {
    const auto tag = text_of(e, "tag");
    for (const auto& [key, value] : e.items())
      if (!k_endpoint_fields.contains(key)) problem(tag + " (endpoint) takes no " + key);
    for (const auto& address : array_at(e, "address"))
      if (!address.is_string() || !is_ip_prefix(address.get<std::string>()))
        problem(tag + ": local address " + address.dump() + " is no IP prefix");
    if (e.contains("detour")) names_outbound(tag + " detour", text_of(e, "detour"));
    if (e.contains("domain_resolver")) names_dns(tag + " domain_resolver", text_of(e, "domain_resolver"));
  }

  // Both names are required, unlike the optional keys guarded by contains: a document without them
  // gets a problem with an empty name at the end.
  names_outbound("route.final", text_of(route, "final"));
  names_dns("route.default_domain_resolver", text_of(route, "default_domain_resolver"));
  for (const auto& r : array_at(route, "rules")) {
    if (r.contains("outbound")) names_outbound("route rule", text_of(r, "outbound"));
    names_rule_sets("route rule", r);
    for (const auto& i : array_at(r, "inbound"))
      if (!inbound_tags.contains(i.get<std::string>())) problem("route rule names missing inbound " + i.dump());
  }
  names_dns("dns.final", text_of(dns, "final"));
  for (const auto& r : array_at(dns, "rules")) {
    if (r.contains("server")) names_dns("dns rule", text_of(r, "server"));
    names_rule_sets("dns rule", r);
  }
  // Needs a pass of its own after the tags are known, since a server's resolver may be one listed
  // further down.
  for (const auto& s : array_at(dns, "servers")) {
    if (s.contains("detour")) names_outbound("dns server detour", text_of(s, "detour"));
    if (s.contains("domain_resolver")) names_dns("dns server resolver", text_of(s, "domain_resolver"));
  }
  return problems;
}

}  // namespace brevanto::testing
