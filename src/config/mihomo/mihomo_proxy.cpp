// One node as a mihomo proxy entry: passed through from its raw entry text,
// or built from its modelled fields.
#include <fmt/format.h>

#include <stdexcept>

#include "base/ascii.hpp"
#include "base/unicode_space.hpp"
#include "config/mihomo/mihomo_parts.hpp"
#include "domain/core_support.hpp"

namespace brevanto::config {

namespace {

// Turns one node into an ordered YAML mapping by one of two ways, chosen in mihomo_proxy_entry. A
// node with raw entry text goes through pass_through, which parses it, copies it without tags and
// repeated keys, checks the required keys, sets the name and normalises a few values, returning an
// error where mihomo would refuse the entry. Any other node goes to mihomo_proxy_for_node, where
// helpers add the protocol, TLS and transport keys to one shared mapping. That second way relies
// on an earlier support check having refused what mihomo cannot take, and mostly leaves out
// optional keys without a value.
bool is_set(const std::optional<std::string>& text) { return text && !text->empty(); }
// Stricter than is_set: a text of nothing but spaces counts as missing here, while is_set would
// have it written.
bool not_blank(const std::optional<std::string>& text) { return text && !trim_unicode_space(*text).empty(); }

void set_text(YamlMapping& m, std::string_view key, std::string_view value) { yaml_set(m, key, yaml_text(value)); }
// The value is dereferenced whenever present is true, so the caller's test must imply that the
// optional holds a text; is_set and not_blank both do.
void set_if(YamlMapping& m, std::string_view key, const std::optional<std::string>& value, bool present) {
  if (present) set_text(m, key, *value);
}

// TUIC's UDP relay modes as mihomo names them. Another name is left out, and
// mihomo's own default used.
constexpr std::string_view k_udp_relay_modes[] = {"native", "quic"};
// The uTLS fingerprints mihomo names; it reads the name in any case and takes
// one it lacks for none, so another is left out.
constexpr std::string_view k_client_fingerprints[] = {
    "chrome", "firefox", "safari", "ios", "android", "edge", "360", "qq", "random", "chrome120", "firefox120",
    "safari16", "chrome_psk", "chrome_psk_shuffle", "chrome_padding_psk_shuffle", "chrome_pq", "chrome_pq_psk",
    "randomized"};
void set_known(YamlMapping& m, std::string_view key, const std::optional<std::string>& value,
               std::span<const std::string_view> names) {
  if (!value) return;
  if (auto name = known_lower_name(*value, names)) set_text(m, key, *name);
}

// In the form the support check judged it (it refused a name mihomo does not list).
void set_congestion_controller(YamlMapping& m, const std::optional<std::string>& value) {
  // The result has two levels: the outer one is empty for a name mihomo does not list, the inner
  // one when there is no controller to write. Either way the key is left out here, whereas
  // pass_through turns the first case into an error.
  if (const auto name = mihomo_congestion_controller(value); name && *name)
    set_text(m, "congestion-controller", **name);
}

// ShadowTls, Naive, Tor and Unknown have no name here and end in the throw. mihomo_proxy_entry
// itself turns away only Unknown, so the other three must have been filtered before a node without
// raw text gets this far.
std::string_view mihomo_type(Protocol protocol) {
  switch (protocol) {
    case Protocol::Shadowsocks: return "ss";
    case Protocol::Vmess: return "vmess";
    case Protocol::Vless: return "vless";
    case Protocol::Trojan: return "trojan";
    case Protocol::Hysteria2: return "hysteria2";
    case Protocol::Tuic: return "tuic";
    case Protocol::Socks5: return "socks5";
    case Protocol::Http: return "http";
    case Protocol::Hysteria: return "hysteria";
    case Protocol::Ssh: return "ssh";
    case Protocol::WireGuard: return "wireguard";
    case Protocol::AnyTls: return "anytls";
    case Protocol::Snell: return "snell";
    case Protocol::Masque: return "masque";
    case Protocol::ShadowTls:
    case Protocol::Naive:
    case Protocol::Tor:
    case Protocol::Unknown: break;
  }
  // Callers filter these out first; reaching here is a programming error.
  throw std::logic_error("filtered by CoreKind::Mihomo::supports upstream");
}

void shadowsocks_plugin(YamlMapping& m, const proto::Shadowsocks& ss) {
  if (!not_blank(ss.plugin)) return;
  // Searched for as a part of the text, so a plugin given with a path or a file ending is
  // recognised too. Any other plugin name is written as "obfs".
  const bool v2ray = trim_unicode_space(*ss.plugin).find("v2ray-plugin") != std::string_view::npos;
  set_text(m, "plugin", v2ray ? "v2ray-plugin" : "obfs");

  std::optional<std::string> mode, host, path;
  bool tls = false;
  if (ss.plugin_opts) {
    // Splits a text of key=value items at semicolons: "obfs=http;obfs-host=example.com" gives mode
    // "http" and host "example.com". Keys and values are trimmed, unknown keys are ignored, and a
    // repeated key keeps its last value.
    std::string_view rest = *ss.plugin_opts;
    while (true) {
      const auto semi = rest.find(';');
      const auto item = rest.substr(0, semi);
      const auto eq = item.find('=');
      const auto key = trim_unicode_space(item.substr(0, eq));
      const auto value = eq == std::string_view::npos ? std::string_view{} : trim_unicode_space(item.substr(eq + 1));
      if (key == "tls") tls = value == "1" || ascii_lower(value) == "true";
      else if (key == "obfs" || key == "mode") mode = std::string(value);
      else if (key == "obfs-host" || key == "host") host = std::string(value);
      else if (key == "path") path = std::string(value);
      // Tested after the item is handled, so the last item, which has no semicolon behind it, is
      // still read. An empty text makes one pass with an empty key and sets nothing.
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  // Applies only when no mode was given at all, and makes sure a v2ray-plugin entry gets past the
  // next test and has its options written.
  if (v2ray && !mode) mode = "websocket";
  // With nothing collected, the plugin is named without a "plugin-opts" key.
  if (!mode && !host && !path && !tls) return;
  YamlMapping opts;
  set_if(opts, "mode", mode, is_set(mode));
  set_if(opts, "host", host, is_set(host));
  set_if(opts, "path", path, is_set(path));
  if (tls) yaml_set(opts, "tls", yaml_bool(true));
  yaml_set(m, "plugin-opts", YamlValue{std::move(opts)});
}

void protocol_keys(YamlMapping& m, const ProtocolConfig& config) {
  // Each branch is compiled only for its own settings type, which is why it can use fields the
  // other types lack. A type without a branch adds no keys and raises no error, so a newly
  // supported protocol needs a branch here as well as a name in mihomo_type.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, proto::Shadowsocks>) {
          set_text(m, "cipher", c.method);
          set_text(m, "password", c.password);
          shadowsocks_plugin(m, c);
        } else if constexpr (std::is_same_v<T, proto::Vmess>) {
          set_text(m, "uuid", c.uuid);
          yaml_set(m, "alterId", yaml_uint(c.alter_id));
          // mihomo requires the key; an empty security is every core's default.
          set_text(m, "cipher", c.security.empty() ? std::string_view("auto") : std::string_view(c.security));
        } else if constexpr (std::is_same_v<T, proto::Vless>) {
          set_text(m, "uuid", c.uuid);
          // The flow is judged in its normalised form; if that is empty, the node has no flow and
          // the key is left out.
          if (const auto flow = normalized_vless_flow(c.flow); !flow.empty()) set_text(m, "flow", flow);
        } else if constexpr (std::is_same_v<T, proto::Trojan> || std::is_same_v<T, proto::AnyTls>) {
          set_text(m, "password", c.password);
        } else if constexpr (std::is_same_v<T, proto::Hysteria2>) {
          set_text(m, "password", c.password);
          // The support check has refused any obfuscation but salamander.
          if (const auto obfs = hysteria2_written_obfs(c, false)) {
            set_text(m, "obfs", *obfs);
            set_if(m, "obfs-password", c.obfs_password, not_blank(c.obfs_password));
          }
        } else if constexpr (std::is_same_v<T, proto::Tuic>) {
          set_text(m, "uuid", c.uuid);
          set_text(m, "password", c.password);
          set_congestion_controller(m, c.congestion_control);
          set_known(m, "udp-relay-mode", c.udp_relay_mode, k_udp_relay_modes);
          if (c.zero_rtt_handshake) yaml_set(m, "reduce-rtt", yaml_bool(true));
        } else if constexpr (std::is_same_v<T, proto::Socks5> || std::is_same_v<T, proto::Http>) {
          set_if(m, "username", c.username, is_set(c.username));
          set_if(m, "password", c.password, is_set(c.password));
        } else if constexpr (std::is_same_v<T, proto::Hysteria>) {
          set_text(m, "auth-str", c.auth);
          // Written as text holding a bare number, which mihomo reads as Mbps, the unit of the
          // field.
          if (c.up_mbps) set_text(m, "up", fmt::format("{}", *c.up_mbps));
          if (c.down_mbps) set_text(m, "down", fmt::format("{}", *c.down_mbps));
          set_if(m, "obfs", c.obfs, is_set(c.obfs));
        } else if constexpr (std::is_same_v<T, proto::Ssh>) {
          set_text(m, "username", c.user);
          set_if(m, "password", c.password, is_set(c.password));
          set_if(m, "private-key", c.private_key, is_set(c.private_key));
          set_if(m, "private-key-passphrase", c.private_key_passphrase, is_set(c.private_key_passphrase));
        } else if constexpr (std::is_same_v<T, proto::WireGuard>) {
          set_text(m, "private-key", c.private_key);
          set_text(m, "public-key", c.peer_public_key);
          set_if(m, "pre-shared-key", c.pre_shared_key, is_set(c.pre_shared_key));
          // One interface address of each family, as prefixes (the support
          // check has refused a node with any other text).
          std::optional<std::string> ipv4, ipv6;
          for (const auto& stored : c.local_address) {
            auto prefix = wireguard_interface_prefix(stored);
            if (!prefix) continue;
            // A colon occurs only in IPv6 prefixes, so it tells the families apart. The first
            // address of each family is kept: two IPv4 addresses followed by an IPv6 one give the
            // first IPv4 and the IPv6, and the second IPv4 is dropped.
            auto& slot = prefix->find(':') == std::string::npos ? ipv4 : ipv6;
            if (!slot) slot = std::move(*prefix);
          }
          if (ipv4) set_text(m, "ip", *ipv4);
          if (ipv6) set_text(m, "ipv6", *ipv6);
          // Written as a list of numbers, one for each byte; an empty list gives no key.
          if (!c.reserved.empty()) {
            YamlSequence bytes;
            for (const auto b : c.reserved) bytes.push_back(yaml_uint(b));
            yaml_set(m, "reserved", YamlValue{std::move(bytes)});
          }
          if (c.mtu) yaml_set(m, "mtu", yaml_uint(*c.mtu));
        } else if constexpr (std::is_same_v<T, proto::Snell>) {
          set_text(m, "psk", c.psk);
          set_text(m, "version", fmt::format("{}", c.version));
          set_if(m, "userkey", c.userkey, not_blank(c.userkey));
          if (not_blank(c.obfs_mode)) {
            YamlMapping opts;
            set_text(opts, "mode", *c.obfs_mode);
            set_if(opts, "host", c.obfs_host, not_blank(c.obfs_host));
            yaml_set(m, "obfs-opts", YamlValue{std::move(opts)});
          }
        } else if constexpr (std::is_same_v<T, proto::Masque>) {
          set_text(m, "private-key", c.private_key);
          set_text(m, "public-key", c.public_key);
          // Trimmed before writing, because not_blank accepts an address with spaces around it.
          if (not_blank(c.ip)) set_text(m, "ip", trim_unicode_space(*c.ip));
          if (not_blank(c.ipv6)) set_text(m, "ipv6", trim_unicode_space(*c.ipv6));
          if (c.mtu) yaml_set(m, "mtu", yaml_uint(*c.mtu));
          // The support check has refused a mode mihomo does not take.
          if (const auto network = mihomo_masque_network(c.network); network && *network)
            set_text(m, "network", **network);
          set_congestion_controller(m, c.congestion_controller);
        }
      },
      config);
}

void tls_keys(YamlMapping& m, const TlsConfig& tls, Protocol protocol) {
  // Either field being present is enough, even with an empty text; set_if then leaves the empty
  // one out of the options.
  const bool reality = tls.reality_public_key || tls.reality_short_id;
  if (reality) {
    YamlMapping opts;
    set_if(opts, "public-key", tls.reality_public_key, is_set(tls.reality_public_key));
    set_if(opts, "short-id", tls.reality_short_id, is_set(tls.reality_short_id));
    yaml_set(m, "reality-opts", YamlValue{std::move(opts)});
  }
  // REALITY runs inside the TLS layer, so its presence turns "tls" on even where tls.enabled is
  // false.
  if (reality || tls.enabled) {
    yaml_set(m, "tls", yaml_bool(true));
    // mihomo reads the server name of VMess and VLESS entries under "servername" and that of the
    // other types under "sni"; under the wrong key it would go unread.
    const bool servername = protocol == Protocol::Vmess || protocol == Protocol::Vless;
    set_if(m, servername ? "servername" : "sni", tls.server_name, is_set(tls.server_name));
  }
  // From here on the keys do not depend on the "tls" key above; each is written whenever its own
  // field has a value.
  if (tls.insecure.value_or(false)) yaml_set(m, "skip-cert-verify", yaml_bool(true));
  if (tls.alpn && !tls.alpn->empty()) yaml_set(m, "alpn", strings_to_yaml_values(*tls.alpn));
  set_known(m, "client-fingerprint", tls.utls_fingerprint, k_client_fingerprints);
}

// Takes the options by value so they can be moved in, and writes no key for an empty mapping, so a
// transport without settings adds just its "network".
void put_options(YamlMapping& m, std::string_view key, YamlMapping opts) {
  if (!opts.empty()) yaml_set(m, key, YamlValue{std::move(opts)});
}

void transport_keys(YamlMapping& m, const Transport& transport) {
  // As in protocol_keys, a transport type without a branch adds nothing, and mihomo then uses its
  // default network.
  std::visit(
      [&](const auto& t) {
        using T = std::decay_t<decltype(t)>;
        YamlMapping opts;
        if constexpr (std::is_same_v<T, transport::Ws>) {
          set_text(m, "network", "ws");
          set_if(opts, "path", t.path, is_set(t.path));
          if (t.headers && !t.headers->empty()) {
            YamlMapping headers;
            // One text for each header name. This differs from the HTTP transport over TCP below,
            // whose "Host" header is a list.
            for (const auto& [name, value] : *t.headers) set_text(headers, name, value);
            yaml_set(opts, "headers", YamlValue{std::move(headers)});
          }
          if (t.max_early_data) yaml_set(opts, "max-early-data", yaml_uint(*t.max_early_data));
          put_options(m, "ws-opts", std::move(opts));
        } else if constexpr (std::is_same_v<T, transport::Grpc>) {
          set_text(m, "network", "grpc");
          set_if(opts, "grpc-service-name", t.service_name, is_set(t.service_name));
          put_options(m, "grpc-opts", std::move(opts));
        } else if constexpr (std::is_same_v<T, transport::Http>) {
          set_text(m, "network", "h2");
          if (is_set(t.path)) yaml_set(opts, "path", strings_to_yaml_values(std::span(&*t.path, 1)));
          if (t.host && !t.host->empty()) yaml_set(opts, "host", strings_to_yaml_values(*t.host));
          put_options(m, "h2-opts", std::move(opts));
        } else if constexpr (std::is_same_v<T, transport::TcpHttp>) {
          set_text(m, "network", "http");
          set_if(opts, "method", t.method, is_set(t.method));
          if (t.path && !t.path->empty()) yaml_set(opts, "path", strings_to_yaml_values(*t.path));
          if (t.host && !t.host->empty()) {
            YamlMapping headers;
            // The header takes the whole host list as its value, so several hosts stay together
            // under one "Host" key.
            yaml_set(headers, "Host", strings_to_yaml_values(*t.host));
            yaml_set(opts, "headers", YamlValue{std::move(headers)});
          }
          put_options(m, "http-opts", std::move(opts));
        } else if constexpr (std::is_same_v<T, transport::HttpUpgrade>) {
          // mihomo has no network of its own for it: a websocket whose
          // options ask for the plain HTTP upgrade.
          set_text(m, "network", "ws");
          set_if(opts, "path", t.path, is_set(t.path));
          if (is_set(t.host)) {
            YamlMapping headers;
            set_text(headers, "Host", *t.host);
            yaml_set(opts, "headers", YamlValue{std::move(headers)});
          }
          // This key is what sets the entry apart from an ordinary websocket. It also means the
          // options are never empty here, so "ws-opts" is written even without a path or host.
          yaml_set(opts, "v2ray-http-upgrade", yaml_bool(true));
          put_options(m, "ws-opts", std::move(opts));
        }
      },
      transport);
}

// A copy without tags and with every repeated key folded into its first
// place (the last value wins), as mihomo's reader would refuse the repeat.
// Nothing for a mapping keyed by a collection.
std::optional<YamlValue> plain_copy(const YamlValue& value) {
  const auto& v = value.untagged();
  if (const auto* mapping = v.as_mapping()) {
    YamlMapping out;
    for (const auto& entry : *mapping) {
      const auto& key = entry.key.untagged();
      // A collection as a key at any depth fails the whole copy, since every level hands the empty
      // result upwards.
      if (key.as_mapping() != nullptr || key.as_sequence() != nullptr) return std::nullopt;
      auto item = plain_copy(entry.value);
      if (!item) return std::nullopt;
      // Compared without tags, against keys that are already stored without them. A mapping with
      // the keys a, b, a and the values 1, 2, 3 becomes a: 3, b: 2, so the order of first
      // appearance is kept.
      const auto same = std::ranges::find(out, key, &yaml::MappingEntry::key);
      if (same != out.end())
        same->value = std::move(*item);
      else
        out.push_back(yaml::MappingEntry{key, std::move(*item)});
    }
    return YamlValue{std::move(out)};
  }
  if (const auto* sequence = v.as_sequence()) {
    YamlSequence out;
    out.reserve(sequence->size());
    for (const auto& item : *sequence) {
      auto copy = plain_copy(item);
      if (!copy) return std::nullopt;
      out.push_back(std::move(*copy));
    }
    return YamlValue{std::move(out)};
  }
  // What remains is a scalar, returned with its tags already removed.
  return v;
}

// The keys mihomo requires of a proxy entry of each type besides its name,
// as its published schema lists them ("a|b": one of the two). mihomo refuses
// the whole document over one entry of a type it does not know or missing
// one of these.
struct RequiredKeys {
  std::string_view type;
  // An initializer_list does not own its items; they live as long as the static table below that
  // they are written in.
  std::initializer_list<std::string_view> keys;
};
// This is also the list of accepted types: raw_entry_refusal turns down a type that is not here,
// which is why "direct" and "dns" are listed although they require nothing. A new type has to be
// added before raw entries of it can pass.
const RequiredKeys k_required_keys[] = {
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
    {"trusttunnel", {"server", "port"}},
};

// A key written with nothing behind it, such as "password:", has a null value in YAML and counts
// as missing.
bool has_value(const YamlMapping& entry, std::string_view key) {
  const auto* value = yaml_find(entry, key);
  return value != nullptr && !value->untagged().is_null();
}

// Keys may be numbers or other scalars, for which as_string gives null; they are passed over.
void erase_key(YamlMapping& entry, std::string_view key) {
  std::erase_if(entry, [&](const yaml::MappingEntry& e) {
    const auto* text = e.key.untagged().as_string();
    return text != nullptr && *text == key;
  });
}

// Why mihomo would refuse the raw entry, or nothing.
std::optional<std::string> raw_entry_refusal(const YamlMapping& entry) {
  // The returned text is set into the middle of pass_through's message, so it must read on from
  // there. A missing or null type, a type that is not text and an unknown type are told apart.
  const auto* type_value = yaml_find(entry, "type");
  const auto* type = type_value != nullptr ? type_value->untagged().as_string() : nullptr;
  if (type_value == nullptr || type_value->untagged().is_null()) return std::string("缺少 type");
  if (type == nullptr) return std::string(" type 不是文本");
  // The match is exact, so a type in other letter case, such as "SS", is refused as unknown.
  const auto known = std::ranges::find(k_required_keys, std::string_view(*type), &RequiredKeys::type);
  if (known == std::end(k_required_keys)) return fmt::format("类型 {} 不是 mihomo 认识的出站类型", *type);
  for (const auto keys : known->keys) {
    bool present = false;
    // Tries the alternatives between the bars until one has a value: for "port|port-range" it
    // looks up "port", then "port-range". A name without a bar takes one pass, as the search for a
    // bar fails at once.
    for (std::string_view rest = keys; !present;) {
      const auto bar = rest.find('|');
      present = has_value(entry, rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (!present) return fmt::format("缺少 {} 类型必需的字段 {}", *type, keys);
  }
  return std::nullopt;
}

// The order matters: the copy removes tags and repeats before any key is looked up, and the check
// of the required keys comes before the steps that rely on "type" being a text.
std::expected<YamlMapping, AppError> pass_through(const ProxyNode& node) {
  auto parsed = yaml::parse_yaml(*node.raw);
  if (!parsed)
    return std::unexpected(AppError::config(fmt::format("节点 {} 的原文条目不是合法 YAML：{}", node.name, parsed.error())));
  if (parsed->untagged().as_mapping() == nullptr)
    return std::unexpected(AppError::config(fmt::format("节点 {} 的原文条目不是映射", node.name)));
  auto copy = plain_copy(*parsed);
  if (!copy)
    return std::unexpected(AppError::config(
        fmt::format("节点 {} 的原文条目不是合法 YAML：{}", node.name, "a mapping key is itself a collection")));
  // The get cannot fail, because the value was found to be a mapping above and plain_copy returns
  // a mapping for a mapping.
  auto entry = std::move(std::get<YamlMapping>(copy->data));
  if (auto refusal = raw_entry_refusal(entry))
    return std::unexpected(AppError::config(fmt::format("节点 {} 的原文条目{}，mihomo 无法加载", node.name, *refusal)));
  // Replaces whatever name the raw text had with the node's tag, the same name
  // mihomo_proxy_for_node writes. This comes after the required-key check, which does not ask for
  // a name.
  yaml_set(entry, "name", yaml_text(node_tag(node)));
  // A VLESS flow, a congestion controller and a MASQUE mode in the form the
  // support check judged them.
  const auto type = *yaml_find(entry, "type")->untagged().as_string();
  // Gives null both for a missing key and for a value that is not text; the steps below then leave
  // the entry as it is.
  const auto text_of = [&](std::string_view key) -> const std::string* {
    const auto* value = yaml_find(entry, key);
    return value != nullptr ? value->untagged().as_string() : nullptr;
  };
  // The value in that form, or no key for none.
  const auto set_or_erase = [&](std::string_view key, const auto& value) {
    if (value)
      yaml_set(entry, key, yaml_text(*value));
    else
      erase_key(entry, key);
  };
  if (const auto* flow = text_of("flow"); flow != nullptr && type == "vless") {
    const auto normal = normalized_vless_flow(*flow);
    // A flow that is empty once normalised has its key removed, just as protocol_keys leaves it
    // out for a modelled node.
    set_or_erase("flow", normal.empty() ? std::nullopt : std::optional<std::string>(normal));
  }
  if (const auto* controller = text_of("congestion-controller");
      controller != nullptr && (type == "tuic" || type == "masque")) {
    const auto name = mihomo_congestion_controller(*controller);
    // An empty outer result means mihomo does not support the name, which refuses the node. An
    // empty inner result means no controller, and set_or_erase then removes the key. The MASQUE
    // network below works the same way.
    if (!name)
      return std::unexpected(
          AppError::config(fmt::format("节点 {} 的原文条目拥塞控制算法 {} mihomo 不支持", node.name, *controller)));
    set_or_erase("congestion-controller", *name);
  }
  if (const auto* network = text_of("network"); network != nullptr && type == "masque") {
    const auto mode = mihomo_masque_network(*network);
    if (!mode)
      return std::unexpected(AppError::config(
          fmt::format("节点 {} 的原文条目 masque 模式 {} mihomo 不支持（仅 quic 与 h2）", node.name, *network)));
    set_or_erase("network", *mode);
  }
  // mihomo joins server and port itself: a bracketed address would be
  // bracketed twice.
  if (const auto* server = yaml_find(entry, "server"); server != nullptr)
    if (const auto* text = server->untagged().as_string(); text != nullptr && text->starts_with('['))
      yaml_set(entry, "server", yaml_text(server_host_text(*text)));
  return entry;
}

}  // namespace

// Needs a node that has passed the support check and whose settings match its protocol;
// mihomo_proxy_entry tests the match. yaml_set replaces a key in place, so a later step that
// writes the same key overrides an earlier one.
YamlMapping mihomo_proxy_for_node(const ProxyNode& node) {
  YamlMapping m;
  set_text(m, "name", node_tag(node));
  set_text(m, "type", mihomo_type(node.protocol));
  set_text(m, "server", server_host_text(node.server));
  yaml_set(m, "port", yaml_uint(node.port));
  // Written only when the node says true; for false or unset the key is absent and mihomo's own
  // default applies.
  if (node.udp.value_or(false)) yaml_set(m, "udp", yaml_bool(true));
  protocol_keys(m, node.config);
  // MASQUE takes only the server name and the certificate switch from the TLS settings and returns
  // before the general steps. tls_keys would add a "tls" key and others, and transport_keys could
  // overwrite the "network" that protocol_keys wrote as the MASQUE mode.
  if (std::holds_alternative<proto::Masque>(node.config)) {
    if (node.tls) {
      set_if(m, "sni", node.tls->server_name, is_set(node.tls->server_name));
      if (node.tls->insecure.value_or(false)) yaml_set(m, "skip-cert-verify", yaml_bool(true));
    }
    return m;
  }
  if (node.tls) tls_keys(m, *node.tls, node.protocol);
  if (node.transport) transport_keys(m, *node.transport);
  return m;
}

std::expected<YamlMapping, AppError> mihomo_proxy_entry(const ProxyNode& node) {
  // Raw text goes first, whatever the protocol, so a node of unknown type can still be written.
  // The modelled settings are then not used at all.
  if (node.raw) return pass_through(node);
  if (node.protocol == Protocol::Unknown)
    return std::unexpected(
        AppError::config(fmt::format("节点 {} 为未建模类型且缺少原文，无法生成 mihomo 出站", node.name)));
  // The type comes from the protocol and the keys from the settings: a pair
  // that disagrees would give an entry of one type with another's keys.
  if (protocol_of(node.config) != node.protocol)
    return std::unexpected(AppError::config("protocol/config mismatch for " + node.name));
  return mihomo_proxy_for_node(node);
}

}  // namespace brevanto::config
