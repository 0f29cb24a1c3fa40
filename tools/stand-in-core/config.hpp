// What the stand-in core reads of a sing-box, Xray or mihomo configuration:
// the listeners, the outbounds and groups, the routes from inbound to
// outbound, and the controller. Only what the stand-in needs; the checks are
// those a real core refuses at once.
#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace stand_in {

enum class Kind { singbox, xray, mihomo };

struct User {
  std::string name, password;
};

struct Inbound {
  std::string tag;
  std::string type;  // "mixed", "socks" or "http"
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<User> users;  // empty: no authentication
  std::string route;        // the outbound or group its traffic uses; empty: the default
};

struct Outbound {
  std::string name;
  std::string type;                  // as the controller shows it: "Selector", "Direct", "Shadowsocks"…
  std::vector<std::string> members;  // for groups
  std::string now;                   // a group's selected member
  // A sing-box SOCKS outbound on this machine (the way the main core hands a
  // node to a sidecar core): traffic through it goes there; 0 relays directly.
  std::string socks_server;
  std::uint16_t socks_port = 0;
  bool is_group() const { return !members.empty() || type == "Selector" || type == "URLTest"; }
  bool rejects() const { return type == "Reject"; }
};

// What a sing-box route rule (or a rule of an inline rule set) matches, of
// the fields the program writes. A rule with a condition the stand-in cannot
// see (a process, a protocol, a user, a port) never matches.
struct Match {
  std::vector<std::string> inbound, domain, domain_suffix, domain_keyword, ip_cidr, rule_set;
  bool ip_is_private = false;
  bool unseen = false;
};

struct RouteRule {
  std::string action = "route";  // "route", "reject", "resolve", "route-options", "sniff", "hijack-dns"
  std::string outbound;
  std::string override_address;  // route-options
  Match match;
};

struct Config {
  Kind kind = Kind::singbox;
  std::vector<Inbound> inbounds;
  std::vector<Outbound> outbounds;  // leaves and groups, in configuration order
  std::string default_route;        // where unrouted traffic goes
  std::optional<std::string> controller;  // "host:port"
  std::string secret;
  // Origins the controller answers, as the core's CORS options say ("*" any,
  // one "*" inside a pattern any text there); a request without an Origin is
  // never concerned.
  std::vector<std::string> allowed_origins;
  bool allow_private_network = false;  // preflights asking for private-network access
  std::optional<std::string> metrics;  // Xray's /debug/vars listener, "host:port"
  std::string log_output;  // sing-box's log.output: a file the core writes its log to; empty: none
  // sing-box's route rules, its inline rule sets by tag, and the names its
  // DNS section pins to addresses (a "hosts" server's predefined entries).
  std::vector<RouteRule> route_rules;
  std::map<std::string, std::vector<Match>> inline_rule_sets;
  std::map<std::string, std::vector<std::string>> dns_hosts;
};

// Reads the file as the kind's format. The error is the reason a core would
// give.
std::expected<Config, std::string> load_config(Kind kind, const std::string& path);

// The checks of check mode (and of the start): the first problem, or nothing.
std::optional<std::string> check_config(Kind kind, const std::string& path);

}  // namespace stand_in
