/*
 * Extracts from a core's own configuration text the controller address and secret, an inbound
 * port, the use of tun, and outbound names. The readers take JSON for sing-box and Xray and YAML
 * for mihomo, and check the shape of each value before using it. Text that does not parse, or a
 * value of the wrong type, leaves fields unset instead of raising an error, so callers must expect
 * partial results. The result also feeds a warning about controllers reachable from other
 * machines.
 */
#include "controller/readback.hpp"

#include <nlohmann/json.hpp>

#include "base/ascii.hpp"
#include "base/port_text.hpp"
#include "base/unicode_space.hpp"
#include "json/parse.hpp"
#include "log/app_log.hpp"
#include "subscription/yaml_value.hpp"

namespace brevanto::controller {
namespace {

const json::Value* member(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::uint16_t> yaml_port(const yaml::Value* v) {
  if (!v) return std::nullopt;
  if (const auto* u = v->as_uint(); u && *u <= 65535) return static_cast<std::uint16_t>(*u);
  if (const auto* s = v->as_string()) return parse_port_text(*s);
  return std::nullopt;
}

}  // namespace

std::optional<std::pair<std::string, std::uint16_t>> parse_controller_address(std::string_view text) {
  text = trim_unicode_space(text);
  while (text.starts_with("http://")) text.remove_prefix(7);
  while (text.starts_with("https://")) text.remove_prefix(8);
  if (text.empty()) return std::nullopt;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string host(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    while (rest.starts_with(':')) rest.remove_prefix(1);
    auto port = parse_port_text(rest);
    if (!port) return std::nullopt;
    return std::pair{std::move(host), *port};
  }
  // The last colon separates the port, so an unbracketed IPv6 text such as ::1:9090 gives host
  // ::1.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port_text(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.empty()) host = "127.0.0.1";
  return std::pair{std::move(host), *port};
}

std::optional<std::uint16_t> json_port(const json::Value* v) {
  if (!v) return std::nullopt;
  // A negative or fractional number is not of the unsigned kind and gives no port. The range test
  // keeps the cast from wrapping, as 65536 would become 0.
  if (v->is_number_unsigned() && v->get<std::uint64_t>() < 65536) return static_cast<std::uint16_t>(v->get<std::uint64_t>());
  if (v->is_string()) return parse_port_text(v->get_ref<const std::string&>());
  return std::nullopt;
}

ControllerReadBack read_singbox_controller(std::string_view text) {
  ControllerReadBack out;
  auto doc = json::parse_json(text);
  if (!doc || !doc->is_object()) return out;
  if (const auto* experimental = member(*doc, "experimental"); experimental && experimental->is_object()) {
    if (const auto* api = member(*experimental, "clash_api"); api && api->is_object()) {
      const auto* address = member(*api, "external_controller");
      // The listen key is used only when external_controller is missing or not a string; an
      // external_controller text that does not parse does not lead here.
      if (!address || !address->is_string()) address = member(*api, "listen");
      if (address && address->is_string()) {
        if (auto parsed = parse_controller_address(address->get_ref<const std::string&>())) {
          out.controller_host = parsed->first;
          out.controller_port = parsed->second;
        }
      }
      // An empty secret stays unset, because exposed_controller_warning takes any set value as a
      // secret in use.
      if (const auto* secret = member(*api, "secret"); secret && secret->is_string() && !secret->empty() &&
                                                       !secret->get_ref<const std::string&>().empty())
        out.secret = secret->get<std::string>();
    }
  }
  if (const auto* inbounds = member(*doc, "inbounds"); inbounds && inbounds->is_array()) {
    for (const auto& inbound : *inbounds) {
      if (!inbound.is_object()) continue;
      const auto* type = member(inbound, "type");
      if (!type || !type->is_string()) continue;
      const auto kind = ascii_lower(type->get_ref<const std::string&>());
      if (kind == "tun") out.has_tun = true;
      // The first listed inbound with a usable port wins. The loop goes on afterwards, since a tun
      // inbound may come later.
      if (out.inbound_port || (kind != "http" && kind != "mixed" && kind != "socks" && kind != "socks5")) continue;
      auto port = json_port(member(inbound, "listen_port"));
      if (!port)
        if (const auto* listen = member(inbound, "listen"); listen && listen->is_string())
          if (auto parsed = parse_controller_address(listen->get_ref<const std::string&>())) port = parsed->second;
      if (port) out.inbound_port = port;
    }
  }
  return out;
}

ControllerReadBack read_mihomo_controller(std::string_view text) {
  ControllerReadBack out;
  auto doc = yaml::parse_yaml(text);
  if (!doc) return out;
  const auto& top = doc->untagged();
  if (!top.as_mapping()) return out;
  // The order decides: with port 7890 and mixed-port 7891 the result is 7891. A key with an
  // unusable value passes the turn to the next one.
  for (const char* key : {"mixed-port", "port", "socks-port"}) {
    if (auto port = yaml_port(top.find(key))) {
      out.inbound_port = port;
      break;
    }
  }
  // Listeners count only when no top-level key gave a port; the first with a usable port is taken,
  // whatever its type.
  if (!out.inbound_port) {
    if (const auto* listeners = top.find("listeners"); listeners && listeners->untagged().as_sequence()) {
      for (const auto& item : *listeners->untagged().as_sequence()) {
        const auto& entry = item.untagged();
        if (!entry.as_mapping()) continue;
        const auto* port = entry.find("port");
        if (auto p = yaml_port(port ? &port->untagged() : nullptr)) {
          out.inbound_port = p;
          break;
        }
      }
    }
  }
  if (const auto* address = top.find("external-controller"))
    if (const auto* s = address->untagged().as_string())
      if (auto parsed = parse_controller_address(*s)) {
        out.controller_host = parsed->first;
        out.controller_port = parsed->second;
      }
  if (const auto* secret = top.find("secret"))
    if (const auto* s = secret->untagged().as_string(); s && !s->empty()) out.secret = *s;
  // A tun block without a boolean enable leaves has_tun as it was.
  if (const auto* tun = top.find("tun"); tun && tun->untagged().as_mapping())
    if (const auto* enable = tun->untagged().find("enable"))
      if (const auto* b = enable->untagged().as_bool()) out.has_tun = *b;
  return out;
}

// Sets only the inbound port and has_tun; the controller fields stay unset.
ControllerReadBack read_xray_inbounds(std::string_view text) {
  ControllerReadBack out;
  auto doc = json::parse_json(text);
  if (!doc || !doc->is_object()) return out;
  const auto* inbounds = member(*doc, "inbounds");
  if (!inbounds || !inbounds->is_array()) return out;
  for (const auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    const auto* protocol = member(inbound, "protocol");
    if (!protocol || !protocol->is_string()) continue;
    const auto kind = ascii_lower(protocol->get_ref<const std::string&>());
    if (kind == "tun") out.has_tun = true;
    if (!out.inbound_port && (kind == "http" || kind == "socks"))
      if (auto port = json_port(member(inbound, "port"))) out.inbound_port = port;
  }
  return out;
}

// Tags come in file order with duplicates kept. An outbound without a text tag is skipped, so
// positions need not match those in the file.
std::vector<std::string> read_xray_outbound_tags(std::string_view text) {
  std::vector<std::string> tags;
  auto doc = json::parse_json(text);
  if (!doc || !doc->is_object()) return tags;
  const auto* outbounds = member(*doc, "outbounds");
  if (!outbounds || !outbounds->is_array()) return tags;
  for (const auto& outbound : *outbounds) {
    if (!outbound.is_object()) continue;
    if (const auto* tag = member(outbound, "tag"); tag && tag->is_string()) tags.push_back(tag->get<std::string>());
  }
  return tags;
}

std::vector<std::string> read_mihomo_proxy_names(std::string_view text) {
  std::vector<std::string> names;
  auto doc = yaml::parse_yaml(text);
  if (!doc) return names;
  const auto* proxies = doc->untagged().as_mapping() ? doc->untagged().find("proxies") : nullptr;
  if (!proxies || !proxies->untagged().as_sequence()) return names;
  for (const auto& item : *proxies->untagged().as_sequence()) {
    const auto& entry = item.untagged();
    const auto* name = entry.as_mapping() ? entry.find("name") : nullptr;
    if (name && name->untagged().as_string()) names.push_back(*name->untagged().as_string());
  }
  return names;
}

bool is_loopback_host(std::string_view host) {
  return equals_ignore_ascii_case(host, "localhost") || host == "::1" || host.starts_with("127.");
}

std::optional<std::string> exposed_controller_warning(const ControllerReadBack& r) {
  if (!r.controller_host || is_loopback_host(*r.controller_host)) return std::nullopt;
  return "custom configuration's controller listens on " +
         join_host_port(*r.controller_host, r.controller_port.value_or(0)) + ", reachable beyond this machine" +
         (r.secret ? "" : " and without a secret");
}

void log_exposed_controller(const ControllerReadBack& r) {
  if (auto warning = exposed_controller_warning(r)) append_app_log(LogLevel::Warn, "runtime", std::move(*warning));
}

}  // namespace brevanto::controller
