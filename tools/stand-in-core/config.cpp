/*
 * Turns a sing-box, Xray or mihomo configuration into one common Config, and finds the first
 * reason to refuse it. JSON and YAML are both brought to a json object first, so the three readers
 * share the same lenient lookups, which answer a missing or wrongly typed field with a fallback
 * instead of an error. Loading runs just the reader. Checking runs the reader too, then looks up
 * names in both the Config and the raw json, which still holds fields the Config drops. A file
 * that loads can therefore still fail the check, and a caller that wants broken references
 * reported must ask for both.
 */
#include "config.hpp"

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "subscription/yaml_value.hpp"

namespace stand_in {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("open " + path + ": no such file or directory");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Converts recursively, and the first accessor that answers decides the json type. as_uint comes
// before as_int because port_of accepts only numbers that json holds as unsigned.
json from_yaml(const brevanto::yaml::Value& v) {
  const auto& u = v.untagged();
  if (u.is_null()) return nullptr;
  if (auto b = u.as_bool()) return *b;
  if (auto n = u.as_uint()) return *n;
  if (auto n = u.as_int()) return *n;
  if (auto d = u.as_float()) return *d;
  if (auto s = u.as_string()) return *s;
  if (auto seq = u.as_sequence()) {
    json out = json::array();
    for (const auto& item : *seq) out.push_back(from_yaml(item));
    return out;
  }
  // A value that is neither scalar, sequence nor mapping ends up as an empty object.
  json out = json::object();
  if (auto map = u.as_mapping()) {
    for (const auto& e : *map) {
      const auto& key = e.key.untagged();
      // json object keys must be strings, so any other key is stored under its JSON text: the
      // number 80 becomes "80".
      std::string name = key.as_string() ? *key.as_string() : from_yaml(key).dump();
      // Assignment lets a later entry with the same name replace the earlier one.
      out[name] = from_yaml(e.value);
    }
  }
  return out;
}

// On success the result is an object, whichever format was read. The readers and first_problem
// rely on that, since json's value() throws on other types.
std::expected<json, std::string> parse(Kind kind, const std::string& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  if (kind == Kind::mihomo) {
    auto doc = brevanto::yaml::parse_yaml(*text);
    if (!doc) return std::unexpected("yaml: " + doc.error());
    auto out = from_yaml(*doc);
    if (!out.is_object()) return std::unexpected(std::string("yaml: the configuration is not a mapping"));
    return out;
  }
  // json::parse throws on malformed text, an empty file included; the catch turns that into the
  // error result.
  try {
    auto out = json::parse(*text);
    if (!out.is_object()) return std::unexpected("decode config at " + path + ": not an object");
    return out;
  } catch (const std::exception& e) {
    return std::unexpected("decode config at " + path + ": " + e.what());
  }
}

// The fallback also covers a value of another type, such as a number, but an empty string that is
// present is returned as it is. The contains test must come first, because operator[] on a const
// json requires the key to exist.
std::string str(const json& j, const char* key, std::string fallback = {}) {
  if (j.is_object() && j.contains(key) && j[key].is_string()) return j[key].get<std::string>();
  return fallback;
}

// Returns 0 for a missing, unreadable or too large port, so callers can take 0 as "not set". 65535
// is accepted, 65536 gives 0.
std::uint16_t port_of(const json& j, const char* key) {
  if (!j.is_object() || !j.contains(key)) return 0;
  const auto& v = j[key];
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) return static_cast<std::uint16_t>(v.get<std::uint64_t>());
  if (v.is_string()) {
    try {
      // stoul throws when the text has no leading number or the number is too large; the empty
      // catch lets both reach the final return of 0.
      const auto n = std::stoul(v.get<std::string>());
      if (n <= 65535) return static_cast<std::uint16_t>(n);
    } catch (...) {
    }
  }
  return 0;
}

// Accepts a lone string as a list of one, so "a.com" and ["a.com"] read the same. Entries that are
// not strings are dropped.
std::vector<std::string> names(const json& j, const char* key) {
  std::vector<std::string> out;
  if (!j.is_object() || !j.contains(key)) return out;
  if (j[key].is_string()) out.push_back(j[key].get<std::string>());
  if (j[key].is_array())
    for (const auto& n : j[key])
      if (n.is_string()) out.push_back(n.get<std::string>());
  return out;
}

// Only a real boolean counts; the string "true" gives the fallback.
bool flag(const json& j, const char* key, bool fallback) {
  if (j.is_object() && j.contains(key) && j[key].is_boolean()) return j[key].get<bool>();
  return fallback;
}

// A copy, so a caller may pass a temporary.
json items(const json& j, const char* key) {
  // A missing or wrongly typed list becomes an empty one, so the loops over optional sections need
  // no checks of their own.
  if (j.is_object() && j.contains(key) && j[key].is_array()) return j[key];
  return json::array();
}

// Maps the type names of all three formats to one spelling, which first_problem and the readers
// then compare against. The lookup ignores case, and a type not in the table comes back in lower
// case.
std::string display_type(std::string type) {
  static const std::map<std::string, std::string> names = {
      {"selector", "Selector"}, {"select", "Selector"},  {"urltest", "URLTest"},     {"url-test", "URLTest"},
      {"fallback", "Fallback"}, {"load-balance", "LoadBalance"}, {"direct", "Direct"}, {"freedom", "Direct"},
      {"block", "Reject"},      {"blackhole", "Reject"}, {"reject", "Reject"},      {"shadowsocks", "Shadowsocks"},
      {"ss", "Shadowsocks"},    {"vmess", "Vmess"},      {"vless", "Vless"},        {"trojan", "Trojan"},
      {"hysteria2", "Hysteria2"}, {"tuic", "Tuic"},      {"socks", "Socks5"},       {"http", "Http"},
      {"wireguard", "WireGuard"}, {"dns", "Dns"}};
  // tolower is undefined for negative values other than EOF, which a plain char can hold, hence
  // the cast to unsigned char.
  for (auto& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto it = names.find(type);
  return it == names.end() ? type : it->second;
}

// Reads both layouts, "users" at the top and "accounts" under "settings", and joins what it finds,
// so one function serves all the readers.
std::vector<User> users_of(const json& j) {
  std::vector<User> out;
  for (const auto& u : items(j, "users")) out.push_back({str(u, "username"), str(u, "password")});
  if (j.contains("settings"))
    for (const auto& a : items(j["settings"], "accounts")) out.push_back({str(a, "user"), str(a, "pass")});
  return out;
}

// Inbounds of other types are skipped by every reader and never appear in Config::inbounds.
bool proxy_inbound(const std::string& type) { return type == "mixed" || type == "socks" || type == "http"; }

// The first rule that names an inbound wins: once "a" is routed to "x", a later rule sending it to
// "y" changes nothing. An empty target leaves the inbound open for a later rule, and an unknown
// tag has no effect.
void route_inbound(Config& c, const std::string& tag, const std::string& to) {
  for (auto& in : c.inbounds)
    if (in.tag == tag && in.route.empty()) in.route = to;
}

Match match_of(const json& rule) {
  // Any key outside this set marks the rule as unseen, so {"domain": "a.com", "port": 443} is
  // unseen because of "port". A field newly read into Match must be added here too, or rules using
  // it stay unseen.
  static const std::set<std::string> k_read = {"inbound", "domain", "domain_suffix", "domain_keyword", "ip_cidr",
                                                "ip_is_private", "rule_set", "action", "outbound", "override_address",
                                                "type", "tag", "rules"};
  // The values are positional and must follow the order of the fields in Match.
  Match m{names(rule, "inbound"), names(rule, "domain"),  names(rule, "domain_suffix"), names(rule, "domain_keyword"),
          names(rule, "ip_cidr"), names(rule, "rule_set"), flag(rule, "ip_is_private", false), false};
  if (rule.is_object())
    for (const auto& [key, value] : rule.items())
      if (!k_read.contains(key)) m.unseen = true;
  return m;
}

// Adds the rules, inline rule sets and pinned names to a Config that read_singbox has already
// begun. A rule without an action counts as "route".
void read_singbox_routing(const json& j, Config& c) {
  const json route = j.value("route", json::object());
  for (const auto& rule : items(route, "rules"))
    c.route_rules.push_back({str(rule, "action", "route"), str(rule, "outbound"), str(rule, "override_address"),
                             match_of(rule)});
  for (const auto& set : items(route, "rule_set")) {
    if (str(set, "type") != "inline") continue;
    // Taking the reference creates the entry, so an inline set without rules is still present, as
    // an empty list. Two sets with one tag are joined.
    auto& rules = c.inline_rule_sets[str(set, "tag")];
    for (const auto& rule : items(set, "rules")) rules.push_back(match_of(rule));
  }
  for (const auto& server : items(j.value("dns", json::object()), "servers")) {
    // The predefined check must precede the loop, which looks names up in it as an object.
    if (str(server, "type") != "hosts" || !server.contains("predefined") || !server["predefined"].is_object()) continue;
    for (const auto& [name, addresses] : server["predefined"].items())
      c.dns_hosts[name] = addresses.is_string() ? std::vector<std::string>{addresses.get<std::string>()}
                                                : names(server["predefined"], name.c_str());
  }
}

// The order matters: inbounds must be read before the rules that route them, and outbounds before
// the default route, which may fall back to the first of them.
Config read_singbox(const json& j) {
  Config c;
  c.kind = Kind::singbox;
  for (const auto& in : items(j, "inbounds")) {
    const auto type = str(in, "type");
    if (!proxy_inbound(type)) continue;
    // An inbound without a tag is named after its type, such as "mixed-in". Its route starts empty
    // so that route_inbound can fill it.
    c.inbounds.push_back({str(in, "tag", type + "-in"), type, str(in, "listen", "127.0.0.1"), port_of(in, "listen_port"),
                          users_of(in), {}});
  }
  for (const auto& out : items(j, "outbounds")) {
    Outbound o{str(out, "tag"), display_type(str(out, "type")), names(out, "outbounds"), str(out, "default")};
    // A group without a "default" starts on its first member; with members a and b it starts on a.
    if (o.is_group() && o.now.empty() && !o.members.empty()) o.now = o.members.front();
    // Other types keep socks_port at 0, which means relaying directly.
    if (o.type == "Socks5") {
      o.socks_server = str(out, "server");
      o.socks_port = port_of(out, "server_port");
    }
    c.outbounds.push_back(std::move(o));
  }
  // Endpoints (WireGuard) are outbounds too as far as routes are concerned.
  for (const auto& ep : items(j, "endpoints")) c.outbounds.push_back({str(ep, "tag"), display_type(str(ep, "type")), {}, {}});
  const json route = j.value("route", json::object());
  // Rules without an outbound pass an empty target here, which leaves the inbound's route unset.
  for (const auto& rule : items(route, "rules"))
    for (const auto& in : names(rule, "inbound")) route_inbound(c, in, str(rule, "outbound"));
  // Endpoints were appended after the outbounds, so one becomes the default only when there are no
  // outbounds.
  c.default_route = str(route, "final", c.outbounds.empty() ? "" : c.outbounds.front().name);
  read_singbox_routing(j, c);
  c.log_output = str(j.value("log", json::object()), "output");
  if (j.contains("experimental") && j["experimental"].contains("clash_api")) {
    const auto& api = j["experimental"]["clash_api"];
    // An empty address leaves the optional unset rather than holding an empty string.
    if (auto addr = str(api, "external_controller"); !addr.empty()) c.controller = addr;
    c.secret = str(api, "secret");
    // sing-box: an empty list allows every origin; private network off.
    c.allowed_origins = names(api, "access_control_allow_origin");
    c.allow_private_network = flag(api, "access_control_allow_private_network", false);
  }
  // This stands outside the block above, so a configuration without clash_api gets "*" as well.
  if (c.allowed_origins.empty()) c.allowed_origins = {"*"};
  return c;
}

// No members are read, so an Xray Config has no groups, and unrouted traffic goes to the first
// outbound listed.
Config read_xray(const json& j) {
  Config c;
  c.kind = Kind::xray;
  for (const auto& in : items(j, "inbounds")) {
    const auto type = str(in, "protocol");
    if (!proxy_inbound(type)) continue;
    c.inbounds.push_back({str(in, "tag", type + "-in"), type, str(in, "listen", "127.0.0.1"), port_of(in, "port"),
                          users_of(in), {}});
  }
  for (const auto& out : items(j, "outbounds")) c.outbounds.push_back({str(out, "tag"), display_type(str(out, "protocol")), {}, {}});
  for (const auto& rule : items(j.value("routing", json::object()), "rules"))
    for (const auto& in : names(rule, "inboundTag")) route_inbound(c, in, str(rule, "outboundTag"));
  if (!c.outbounds.empty()) c.default_route = c.outbounds.front().name;
  if (j.contains("metrics")) {
    if (auto listen = str(j["metrics"], "listen"); !listen.empty()) c.metrics = listen;
  }
  return c;
}

// Besides what the file declares, this adds the outbounds DIRECT, REJECT and GLOBAL, which rules
// and groups may name without defining them.
Config read_mihomo(const json& j) {
  Config c;
  c.kind = Kind::mihomo;
  // "*" becomes the IPv4 wildcard address. The result applies to the three top-level ports;
  // entries under "listeners" have their own "listen".
  const auto bind = str(j, "bind-address", "127.0.0.1") == "*" ? "0.0.0.0" : str(j, "bind-address", "127.0.0.1");
  // port_of gives 0 for a missing port, and then no inbound is added.
  if (auto p = port_of(j, "mixed-port")) c.inbounds.push_back({"mixed-in", "mixed", bind, p, {}, {}});
  if (auto p = port_of(j, "socks-port")) c.inbounds.push_back({"socks-in", "socks", bind, p, {}, {}});
  if (auto p = port_of(j, "port")) c.inbounds.push_back({"http-in", "http", bind, p, {}, {}});
  for (const auto& l : items(j, "listeners")) {
    const auto type = str(l, "type");
    if (!proxy_inbound(type)) continue;
    // The listener names its outbound itself, so the route is set here and not through
    // route_inbound.
    c.inbounds.push_back({str(l, "name", type + "-in"), type, str(l, "listen", "127.0.0.1"), port_of(l, "port"),
                          users_of(l), str(l, "proxy")});
  }
  c.outbounds.push_back({"DIRECT", "Direct", {}, {}});
  c.outbounds.push_back({"REJECT", "Reject", {}, {}});
  std::vector<std::string> all;
  for (const auto& p : items(j, "proxies")) {
    c.outbounds.push_back({str(p, "name"), display_type(str(p, "type")), {}, {}});
    all.push_back(str(p, "name"));
  }
  for (const auto& g : items(j, "proxy-groups")) {
    Outbound o{str(g, "name"), display_type(str(g, "type")), names(g, "proxies"), {}};
    // A group whose type maps to Direct or Reject is treated as a Selector, so that first_problem
    // still checks its members.
    if (o.type == "Reject" || o.type == "Direct") o.type = "Selector";
    if (!o.members.empty()) o.now = o.members.front();
    c.outbounds.push_back(o);
    all.push_back(o.name);
  }
  // Puts the two built-in names at positions 0 and 1, ahead of the proxies and then the groups.
  // The fallback for default_route below counts on this order.
  all.insert(all.begin(), {"DIRECT", "REJECT"});
  c.outbounds.push_back({"GLOBAL", "Selector", all, "DIRECT"});
  for (const auto& r : items(j, "rules")) {
    const auto rule = r.is_string() ? r.get<std::string>() : std::string();
    // "MATCH," is six characters, so "MATCH,Proxy" gives "Proxy". With several such rules the last
    // one stays.
    if (rule.starts_with("MATCH,")) c.default_route = rule.substr(6);
  }
  // Without a MATCH rule, position 2 is the first proxy, or the first group when there are no
  // proxies. A size of 2 means only the built-in names exist.
  if (c.default_route.empty()) c.default_route = all.size() > 2 ? all[2] : "DIRECT";
  if (auto addr = str(j, "external-controller"); !addr.empty()) c.controller = addr;
  c.secret = str(j, "secret");
  // mihomo: every origin and private-network access unless told otherwise.
  const json cors = j.value("external-controller-cors", json::object());
  // An explicitly empty list stays empty here, whereas read_singbox turns one into "*".
  c.allowed_origins =
      cors.is_object() && cors.contains("allow-origins") ? names(cors, "allow-origins") : std::vector<std::string>{"*"};
  c.allow_private_network = flag(cors, "allow-private-network", true);
  return c;
}

// Checks run from the top-level keys through outbounds, groups and routes to the parts special to
// each kind, and stop at the first failure. The json must be an object, as parse ensures.
std::optional<std::string> first_problem(Kind kind, const json& j) {
  static const std::set<std::string> singbox_keys = {"log",      "dns",     "ntp",         "certificate", "endpoints",
                                                     "inbounds", "outbounds", "route",     "experimental", "services"};
  static const std::set<std::string> xray_keys = {"log",       "api",     "dns",      "routing",     "policy",
                                                  "inbounds",  "outbounds", "transport", "stats",     "reverse",
                                                  "fakedns",   "metrics", "observatory", "burstObservatory"};
  static const std::set<std::string> mihomo_keys = {
      "port", "socks-port", "mixed-port", "redir-port", "tproxy-port", "allow-lan", "bind-address", "mode",
      "log-level", "ipv6", "external-controller", "external-ui", "secret", "interface-name", "routing-mark",
      "hosts", "profile", "dns", "tun", "proxies", "proxy-groups", "proxy-providers", "rule-providers", "rules",
      "listeners", "sniffer", "unified-delay", "tcp-concurrent", "find-process-mode", "global-client-fingerprint",
      "geodata-mode", "geox-url", "keep-alive-interval", "authentication", "skip-auth-prefixes", "lan-allowed-ips",
      "experimental", "ntp", "tls", "sub-rules", "tunnels", "external-controller-tls", "external-controller-cors",
      "geo-auto-update", "geo-update-interval", "global-ua", "etag-support", "inbound-tfo", "inbound-mptcp"};
  const auto& allowed = kind == Kind::singbox ? singbox_keys : kind == Kind::xray ? xray_keys : mihomo_keys;
  // json keeps its keys sorted, so of several unknown fields the alphabetically first is reported,
  // wherever it stands in the file.
  for (const auto& [key, value] : j.items())
    if (!allowed.contains(key)) return "unknown field \"" + key + "\"";

  // Reading first lets the checks below see the names and defaults the reader fills in, such as
  // mihomo's DIRECT.
  Config c = kind == Kind::singbox ? read_singbox(j) : kind == Kind::xray ? read_xray(j) : read_mihomo(j);
  std::set<std::string> outbound_names;
  // insert fails on a name already present, so one pass both finds duplicates and collects the
  // names. It must finish before references are checked, because a group may name an outbound
  // listed after it.
  for (const auto& o : c.outbounds)
    if (!outbound_names.insert(o.name).second) return "initialize outbound: duplicate outbound tag: " + o.name;
  for (const auto& o : c.outbounds) {
    if (o.type == "Selector" || o.type == "URLTest" || o.type == "Fallback" || o.type == "LoadBalance") {
      if (o.members.empty()) return "initialize outbound[" + o.name + "]: missing tags";
      for (const auto& m : o.members)
        if (!outbound_names.contains(m)) return "initialize outbound[" + o.name + "]: outbound not found: " + m;
    }
  }
  // An empty route means the inbound uses the default, so there is nothing to look up.
  for (const auto& in : c.inbounds)
    if (!in.route.empty() && !outbound_names.contains(in.route)) return "route: outbound not found: " + in.route;
  if (!c.default_route.empty() && !outbound_names.contains(c.default_route))
    return "route: default outbound not found: " + c.default_route;

  if (kind == Kind::singbox) {
    // The raw json is read again because the Config keeps only inline rule sets and drops fields
    // such as "detour".
    const json route = j.value("route", json::object());
    std::set<std::string> rule_sets;
    // Sets of every type count as defined here, not just the inline ones.
    for (const auto& rs : items(route, "rule_set")) rule_sets.insert(str(rs, "tag"));
    std::size_t i = 0;
    for (const auto& rule : items(route, "rules")) {
      // A rule without an outbound is accepted; only a name that is given must exist.
      if (auto out = str(rule, "outbound"); !out.empty() && !outbound_names.contains(out))
        return "initialize route rule[" + std::to_string(i) + "]: outbound not found: " + out;
      for (const auto& rs : names(rule, "rule_set"))
        if (!rule_sets.contains(rs)) return "initialize route rule[" + std::to_string(i) + "]: rule-set not found: " + rs;
      // Counts every rule, so the index in a message is the rule's position from zero.
      ++i;
    }
    // A chained outbound dials through its detour, which must exist.
    for (const auto& key : {"outbounds", "endpoints"})
      for (const auto& out : items(j, key))
        if (auto detour = str(out, "detour"); !detour.empty() && !outbound_names.contains(detour))
          return "initialize outbound[" + str(out, "tag") + "]: detour outbound not found: " + detour;
    const json dns = j.value("dns", json::object());
    std::set<std::string> servers;
    // All the tags are gathered first, so a server may name a resolver that is listed after it.
    for (const auto& s : items(dns, "servers")) servers.insert(str(s, "tag"));
    for (const auto& s : items(dns, "servers")) {
      if (auto detour = str(s, "detour"); !detour.empty() && !outbound_names.contains(detour))
        return "initialize dns server[" + str(s, "tag") + "]: outbound not found: " + detour;
      if (auto resolver = str(s, "address_resolver"); !resolver.empty() && !servers.contains(resolver))
        return "initialize dns server[" + str(s, "tag") + "]: address resolver not found: " + resolver;
    }
    // The counter starts again because DNS rules are numbered separately from route rules.
    i = 0;
    for (const auto& rule : items(dns, "rules")) {
      if (auto server = str(rule, "server"); !server.empty() && !servers.contains(server))
        return "initialize dns rule[" + std::to_string(i) + "]: server not found: " + server;
      for (const auto& rs : names(rule, "rule_set"))
        if (!rule_sets.contains(rs)) return "initialize dns rule[" + std::to_string(i) + "]: rule-set not found: " + rs;
      ++i;
    }
    if (auto final_server = str(dns, "final"); !final_server.empty() && !servers.contains(final_server))
      return "dns: default server not found: " + final_server;
  }
  if (kind == Kind::xray) {
    for (const auto& out : items(j, "outbounds")) {
      const json proxy = out.value("proxySettings", json::object());
      // The outbound named here is the one this outbound is sent through, and it may be listed
      // later.
      if (auto via = str(proxy, "tag"); !via.empty() && !outbound_names.contains(via))
        return "app/proxyman/outbound: proxy outbound not found: " + via;
    }
    // The earlier check covers only targets that reached an inbound; this one also covers rules
    // without an inboundTag.
    for (const auto& rule : items(j.value("routing", json::object()), "rules"))
      if (auto out = str(rule, "outboundTag"); !out.empty() && !outbound_names.contains(out))
        return "app/router: outbound tag not found: " + out;
  }
  if (kind == Kind::mihomo) {
    for (const auto& p : items(j, "proxies"))
      if (auto via = str(p, "dialer-proxy"); !via.empty() && !outbound_names.contains(via))
        return "proxy " + str(p, "name") + ": dialer-proxy " + via + " not found";
    for (const auto& r : items(j, "rules")) {
      if (!r.is_string()) continue;
      auto rule = r.get<std::string>();
      // The target is the text after the last comma: "DOMAIN-SUFFIX,example.com,Proxy" gives
      // "Proxy". Text without a comma has no target and is refused.
      const auto last = rule.rfind(',');
      if (last == std::string::npos) return "rules: invalid rule: " + rule;
      auto target = rule.substr(last + 1);
      if (target == "no-resolve") {
        const auto prev = rule.rfind(',', last - 1);
        target = rule.substr(prev + 1, last - prev - 1);
      }
      if (!outbound_names.contains(target)) return "rules[" + rule + "] [" + target + "] not found";
    }
  }
  return std::nullopt;
}

}  // namespace

// Fails only when the file cannot be read or parsed into an object. Unknown fields and names that
// lead nowhere are not reported here.
std::expected<Config, std::string> load_config(Kind kind, const std::string& path) {
  auto j = parse(kind, path);
  if (!j) return std::unexpected(j.error());
  if (kind == Kind::singbox) return read_singbox(*j);
  if (kind == Kind::xray) return read_xray(*j);
  return read_mihomo(*j);
}

// A file that cannot be read or parsed counts as a problem too, so an empty result means that both
// parsing and the checks passed.
std::optional<std::string> check_config(Kind kind, const std::string& path) {
  auto j = parse(kind, path);
  if (!j) return j.error();
  return first_problem(kind, *j);
}

}  // namespace stand_in
