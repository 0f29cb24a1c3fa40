// Clash Shadowsocks, VMess, VLESS and Trojan entries, the Shadowsocks plugin
// options and the transports these protocols carry.
#include <fmt/format.h>

#include "subscription/clash_readers.hpp"
#include "subscription/plugin_opts.hpp"
#include "subscription/query.hpp"
#include "subscription/text_util.hpp"
#include "subscription/yaml_util.hpp"

namespace brevanto::subscription::clash {
namespace {

using Failure = std::unexpected<std::string>;

// Joins without escaping, so a piece must be escaped before it gets here. The separator depends on
// the output being non-empty, which is enough because the pieces built in this file are not empty:
// "mode=websocket" and "tls" give "mode=websocket;tls".
std::string join(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& piece : pieces) {
    if (!out.empty()) out.push_back(';');
    out += piece;
  }
  return out;
}

// `name` is what the plugin calls the option and `key` is what the YAML calls it; `mode: http`
// under the name "obfs" becomes "obfs=http". The name is written unescaped, so it must be a plain
// literal. A missing key adds no piece.
void add_option(std::vector<std::string>& pieces, std::string_view name, const yaml::Value& opts,
                std::string_view key) {
  if (auto value = yaml_get_string(opts, {key}))
    pieces.push_back(fmt::format("{}={}", name, escape_plugin_opt_value(*value)));
}

// One leading sign is allowed, and at least one digit must follow: "-1" and "+8" pass, "-", "" and
// "1.5" do not. There is no range limit, because the caller copies the text and computes nothing
// from it.
bool is_decimal_integer(std::string_view text) {
  if (text.starts_with('-') || text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// The pieces come out in a fixed order whatever the order in the mapping. `mode: websocket`, `tls:
// true` and `mux: false` give "mode=websocket;tls;mux=0".
std::string v2ray_plugin_opts(const yaml::Value& opts) {
  std::vector<std::string> pieces;
  add_option(pieces, "mode", opts, "mode");
  add_option(pieces, "host", opts, "host");
  add_option(pieces, "path", opts, "path");
  // A bare flag with no off form, so any value outside the three accepted ones adds nothing. A
  // list or mapping reads as empty text and ends the same way.
  if (const auto* tls = opts.find("tls")) {
    const auto text = yaml_scalar_to_string(*tls);
    const auto lower = ascii_lower(text.value_or(""));
    if (lower == "1" || lower == "yes" || lower == "true") pieces.emplace_back("tls");
  }
  // Unlike `tls`, an off value has to be written out as "mux=0"; a missing key writes nothing. A
  // number is passed on as given, so 4 becomes "mux=4", and it needs no escaping since it holds
  // only a sign and digits. Other texts are ignored.
  if (const auto* mux = opts.find("mux")) {
    if (const auto text = yaml_scalar_to_string(*mux)) {
      const auto lower = ascii_lower(*text);
      if (lower == "yes" || lower == "true") {
        pieces.emplace_back("mux");
      } else if (lower == "no" || lower == "false") {
        pieces.emplace_back("mux=0");
      } else if (is_decimal_integer(*text)) {
        pieces.push_back("mux=" + *text);
      }
    }
  }
  return join(pieces);
}

// The plugin cannot be described without its host and password, so a missing one fails the whole
// Shadowsocks entry. A missing version means 3.
std::expected<ShadowTlsOpts, std::string> shadow_tls_options(const yaml::Value& entry) {
  const auto* opts = yaml_get_mapping(entry, {"plugin-opts", "plugin_opts"});
  if (opts == nullptr) return Failure("ss: shadow-tls missing plugin-opts");
  auto host = yaml_get_string(*opts, {"host"});
  if (!host) return Failure("ss: shadow-tls missing host");
  auto password = yaml_get_string(*opts, {"password"});
  if (!password) return Failure("ss: shadow-tls missing password");
  // Checked before it is narrowed to the record's byte: 259 must not pass as 3.
  const std::uint16_t version = yaml_get_port(*opts, {"version"}).value_or(3);
  if (version < 1 || version > 3)
    return Failure(fmt::format("ss: shadow-tls version must be 1, 2, or 3 (got {})", version));
  ShadowTlsOpts shadow_tls{
      .host = std::move(*host), .password = std::move(*password), .version = static_cast<std::uint8_t>(version)};
  // The fingerprint is taken from the entry itself, not from the plugin options like the other
  // fields.
  if (auto fingerprint = yaml_get_string(entry, {"client-fingerprint", "client_fingerprint"}))
    shadow_tls.fingerprint = normalize_utls_fingerprint(*fingerprint);
  return shadow_tls;
}

// The transport is read last, so its failure is reported only for entries
// whose own keys are complete.
ReadResult with_transport(const yaml::Value& entry, ProtocolConfig config, std::optional<TlsConfig> tls) {
  // An unsupported network costs the entry, and the transport's message becomes the skip reason
  // unchanged.
  auto transport = read_clash_transport(entry);
  if (!transport) return Failure(transport.error());
  return EntrySettings{.config = std::move(config), .tls = std::move(tls), .transport = std::move(*transport)};
}

}  // namespace

// Each side is escaped before the "=" is put between them, so the separator itself stays
// unescaped.
std::optional<std::string> yaml_option_pair(const yaml::Value& key, const yaml::Value& value) {
  const auto key_text = yaml_scalar_to_string(key);
  const auto value_text = yaml_scalar_to_string(value);
  if (!key_text || !value_text) return std::nullopt;
  return escape_plugin_opt_value(*key_text) + "=" + escape_plugin_opt_value(*value_text);
}

// A pair with a list or mapping on either side is left out without failing, so one nested option
// does not cost the others.
std::vector<std::string> collect_plugin_opt_pairs(const yaml::Mapping& mapping) {
  std::vector<std::string> pieces;
  for (const auto& [key, value] : mapping)
    if (auto piece = yaml_option_pair(key, value)) pieces.push_back(std::move(*piece));
  return pieces;
}

// Cipher and password are checked before the plugin is looked at, so their absence is the reason
// reported first. No network or TLS key is read here: the result keeps the default TCP transport
// and no TLS.
ReadResult read_shadowsocks(const yaml::Value& entry) {
  proto::Shadowsocks ss;
  auto method = yaml_get_string(entry, {"cipher", "method"});
  if (!method) return Failure("ss: missing cipher");
  auto password = yaml_get_string(entry, {"password"});
  if (!password) return Failure("ss: missing password");
  ss.method = std::move(*method);
  ss.password = std::move(*password);
  ss.plugin = yaml_get_string(entry, {"plugin"});
  // Must come before the comparisons below, so that both spellings reach the "obfs-local" branch.
  // An absent plugin compares unequal to each of these names.
  if (ss.plugin == "obfs") ss.plugin = "obfs-local";

  // Shadow-tls goes into its own record and not into the option text. It is also the one plugin
  // whose missing options fail the entry; for the others the option text is just left unset.
  if (ss.plugin == "shadow-tls") {
    auto shadow_tls = shadow_tls_options(entry);
    if (!shadow_tls) return Failure(shadow_tls.error());
    ss.shadow_tls = std::move(*shadow_tls);
  } else if (const auto* opts = yaml_get_mapping(entry, {"plugin-opts", "plugin_opts"})) {
    // Only these two options are carried over, under the plugin's own names: `mode: tls` with
    // `host: h` gives "obfs=tls;obfs-host=h".
    if (ss.plugin == "obfs-local") {
      std::vector<std::string> pieces;
      add_option(pieces, "obfs", *opts, "mode");
      add_option(pieces, "obfs-host", *opts, "host");
      ss.plugin_opts = join(pieces);
    } else if (ss.plugin == "v2ray-plugin") {
      ss.plugin_opts = v2ray_plugin_opts(*opts);
    } else {
      // Options of any other plugin, and options given without a plugin, are copied pair by pair
      // under their own names. The dereference holds because yaml_get_mapping returned a value
      // that is a mapping.
      ss.plugin_opts = join(collect_plugin_opt_pairs(*opts->as_mapping()));
    }
  }
  return EntrySettings{.config = std::move(ss)};
}

// Only the id is required. The alter id passes through the port reader and becomes 0 when missing;
// the security becomes "auto". TLS is off by default, unlike for VLESS and Trojan.
ReadResult read_vmess(const yaml::Value& entry) {
  auto uuid = yaml_get_string(entry, {"uuid", "id"});
  if (!uuid) return Failure("vmess: missing uuid");
  proto::Vmess vmess{.uuid = std::move(*uuid),
                     .alter_id = yaml_get_port(entry, {"alterId", "alter_id", "aid"}).value_or(0),
                     .security = yaml_get_string(entry, {"cipher", "security"}).value_or("auto")};
  return with_transport(entry, std::move(vmess), read_clash_tls(entry, false));
}

ReadResult read_vless(const yaml::Value& entry) {
  auto uuid = yaml_get_string(entry, {"uuid", "id"});
  if (!uuid) return Failure("vless: missing uuid");
  proto::Vless vless{.uuid = std::move(*uuid), .flow = yaml_get_string(entry, {"flow"})};
  if (auto encoding = yaml_get_string(entry, {"packet-encoding", "packet_encoding"}))
    vless.packet_encoding = normalize_packet_encoding(*encoding);
  // The Clash format reads `tls` as false unless set: an entry without it
  // (and without REALITY options) is plain VLESS, and a plain server answers
  // nothing to a TLS hello.
  const bool plain = !yaml_get_bool(entry, {"tls"}) && yaml_get_mapping(entry, {"reality-opts", "reality_opts"}) == nullptr;
  // `plain` asks whether `tls` is absent, not whether it is false, so `tls: false` still goes to
  // read_clash_tls. An entry with REALITY options but no `tls` gets there too and relies on the
  // default of true to have TLS turned on.
  return with_transport(entry, std::move(vless), plain ? std::nullopt : read_clash_tls(entry, true));
}

ReadResult read_trojan(const yaml::Value& entry) {
  auto password = yaml_get_string(entry, {"password"});
  if (!password) return Failure("trojan: missing password");
  // Trojan always runs over TLS: `tls: false` only drops the other TLS keys.
  auto tls = read_clash_tls(entry, true).value_or(TlsConfig{});
  // Set after the read because the configuration may be the empty substitute, which must still
  // count as TLS.
  tls.enabled = true;
  // The server name is the one key recovered when the read gave nothing; without it `tls: false`
  // would also lose the `sni`.
  if (!tls.server_name) tls.server_name = yaml_get_string(entry, {"sni", "servername", "server-name"});
  return with_transport(entry, proto::Trojan{.password = std::move(*password)}, std::move(tls));
}

// A missing option mapping is no error in any branch: the transport is returned with its fields
// unset. Only an unknown network name fails.
std::expected<Transport, std::string> read_clash_transport(const yaml::Value& entry) {
  const auto network = ascii_lower(yaml_get_string(entry, {"network", "net"}).value_or("tcp"));
  if (network == "tcp") return transport::Tcp{};

  if (network == "ws" || network == "websocket") {
    const auto* opts = yaml_get_mapping(entry, {"ws-opts", "ws_opts"});
    transport::Ws ws;
    if (opts != nullptr) ws.path = yaml_get_string(*opts, {"path"});
    // The flat keys on the entry are a fallback, used only when `ws-opts` is missing or has no
    // path.
    if (!ws.path) ws.path = yaml_get_string(entry, {"ws-path", "ws_path", "path"});
    // A `headers` mapping shuts out the flat host keys completely. Even if it names no host, or
    // holds no usable pair, `ws-headers` and `host` are not read.
    if (const auto* headers = opts != nullptr ? yaml_get_mapping(*opts, {"headers"}) : nullptr) {
      std::map<std::string, std::string> map;
      for (const auto& [key, value] : *headers->as_mapping()) {
        auto name = yaml_scalar_to_string(key);
        auto text = yaml_scalar_to_string(value);
        // When two keys turn into the same text the later pair wins. Names are compared with their
        // case, so "Host" and "host" stay separate headers. Pairs that are not scalars are
        // skipped.
        if (name && text) map.insert_or_assign(std::move(*name), std::move(*text));
      }
      ws.headers = std::move(map);
    } else if (auto host = yaml_get_string(entry, {"ws-headers", "host", "Host"})) {
      ws.headers = std::map<std::string, std::string>{{"Host", std::move(*host)}};
    }
    if (opts != nullptr) ws.max_early_data = yaml_get_mbps(*opts, {"max-early-data", "max_early_data"});
    return ws;
  }

  // mihomo's `http` network is TCP dressed as HTTP/1.1 requests; HTTP/2 is `h2`.
  if (network == "http") {
    transport::TcpHttp http;
    if (const auto* opts = yaml_get_mapping(entry, {"http-opts", "http_opts"})) {
      http.method = yaml_get_string(*opts, {"method"});
      http.path = yaml_get_string_list(*opts, "path");
      // The host is searched in three places, the nearest to a real request first: `Host` in the
      // headers, then `host` there, then `host` among the options. Each step runs only if the ones
      // before found nothing.
      if (const auto* headers = yaml_get_mapping(*opts, {"headers"})) {
        http.host = yaml_get_string_list(*headers, "Host");
        if (!http.host) http.host = yaml_get_string_list(*headers, "host");
      }
      if (!http.host) http.host = yaml_get_string_list(*opts, "host");
    }
    return http;
  }

  if (network == "h2") {
    transport::Http http;
    // The `http-opts` names are accepted as well, so h2 options written under them are still
    // found.
    if (const auto* opts = yaml_get_mapping(entry, {"h2-opts", "h2_opts", "http-opts", "http_opts"})) {
      if (const auto* path = opts->find("path")) {
        // The record holds one path, so a list gives only its first element: [/a, /b] becomes
        // "/a". The emptiness test protects front(), and an empty list leaves the path unset.
        if (const auto* items = path->as_sequence()) {
          if (!items->empty()) http.path = yaml_scalar_to_string(items->front());
        } else {
          http.path = yaml_scalar_to_string(*path);
        }
      }
      if (const auto* host = opts->find("host")) {
        // Here the record holds a list, the opposite of the path: all scalar items are kept, and a
        // single text becomes a list of one.
        if (const auto* items = host->as_sequence()) {
          http.host = collect_yaml_scalar_texts(*items);
        } else if (auto text = yaml_scalar_to_string(*host)) {
          http.host = std::vector<std::string>{std::move(*text)};
        }
      }
    }
    return http;
  }

  if (network == "grpc") {
    transport::Grpc grpc;
    if (const auto* opts = yaml_get_mapping(entry, {"grpc-opts", "grpc_opts"}))
      grpc.service_name = yaml_get_string(*opts, {"grpc-service-name", "grpc_service_name", "serviceName"});
    // Tried only when the option mapping is missing or has no service name.
    if (!grpc.service_name) grpc.service_name = yaml_get_string(entry, {"grpc-service-name", "service_name"});
    return grpc;
  }

  if (network == "httpupgrade" || network == "http-upgrade") {
    transport::HttpUpgrade upgrade;
    if (const auto* opts = yaml_get_mapping(entry, {"http-opts", "httpupgrade-opts"})) {
      upgrade.path = yaml_get_string(*opts, {"path"});
      upgrade.host = yaml_get_string(*opts, {"host"});
    }
    return upgrade;
  }

  if (network == "xhttp" || network == "splithttp") {
    transport::Xhttp xhttp;
    if (const auto* opts = yaml_get_mapping(entry, {"xhttp-opts", "xhttp_opts", "splithttp-opts"})) {
      xhttp.path = yaml_get_string(*opts, {"path"});
      xhttp.host = yaml_get_string(*opts, {"host", "Host"});
      xhttp.mode = yaml_get_string(*opts, {"mode"});
      // The text is not stored as written; what json_object_text makes of it is.
      if (const auto extra = yaml_get_string(*opts, {"extra"})) xhttp.extra = json_object_text(*extra);
    }
    return xhttp;
  }

  // The network is already in lower case here, so "KCP" is reported as "unsupported transport:
  // kcp".
  return Failure(fmt::format("unsupported transport: {}", network));
}

}  // namespace brevanto::subscription::clash
