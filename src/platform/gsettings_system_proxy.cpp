// The only file that talks to GIO's settings.
#include <gio/gio.h>

#include "platform/system_proxy.hpp"

namespace brevanto::platform {
namespace {

// Holds the mode, the ignored hosts and the autoconfig URL. Each protocol's host and port are in a
// schema of their own, with .http, .https or .socks added to this name.
constexpr const char* k_schema = "org.gnome.system.proxy";

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* raw) : p(raw) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  // A copy would give up the same reference twice.
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

// The same for a schema, which is no GObject and has its own unref. `p` is null after a failed
// lookup, so callers test it first.
struct SchemaRef {
  GSettingsSchema* p = nullptr;
  explicit SchemaRef(GSettingsSchema* raw) : p(raw) {}
  ~SchemaRef() {
    if (p) g_settings_schema_unref(p);
  }
  SchemaRef(const SchemaRef&) = delete;
  SchemaRef& operator=(const SchemaRef&) = delete;
};

// Takes over a string that GIO allocated: copies it, then frees it. Null gives an empty string.
std::string take_string(gchar* raw) {
  std::string s = raw ? raw : "";
  g_free(raw);
  return s;
}

std::string not_installed() { return std::string("system proxy: GSettings schema ") + k_schema + " is not installed"; }

// A key read only when the installed schema has it: GIO aborts the process on
// an unknown key, and schema versions differ between desktops.
bool has_key(GSettingsSchema* schema, const char* key) { return g_settings_schema_has_key(schema, key); }

// A missing schema or key gives a default endpoint and no error, so read() can still report the
// other protocols. write_endpoint() treats the same gap as a failure.
ProxyEndpoint read_endpoint(GSettingsSchemaSource* source, const char* id) {
  ProxyEndpoint endpoint;
  SchemaRef schema(g_settings_schema_source_lookup(source, id, TRUE));
  if (!schema.p || !has_key(schema.p, "host") || !has_key(schema.p, "port")) return endpoint;
  // Made from the schema already looked up, because g_settings_new() aborts the process when the
  // schema is not installed.
  Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
  endpoint.host = take_string(g_settings_get_string(settings.p, "host"));
  const gint port = g_settings_get_int(settings.p, "port");
  // The stored int can lie outside 16 bits: without the check 70000 would wrap to 4464. Such
  // values become 0.
  endpoint.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  return endpoint;
}

// The setters return false when a key is not writable, for instance when an administrator has
// locked it.
std::expected<void, std::string> refused(const char* id, const char* key) {
  return std::unexpected(std::string("system proxy: GSettings refused ") + id + " " + key);
}

std::expected<void, std::string> write_endpoint(GSettingsSchemaSource* source, const char* id,
                                                const ProxyEndpoint& endpoint) {
  SchemaRef schema(g_settings_schema_source_lookup(source, id, TRUE));
  if (!schema.p || !has_key(schema.p, "host") || !has_key(schema.p, "port")) return std::unexpected(not_installed());
  Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
  if (!g_settings_set_string(settings.p, "host", endpoint.host.c_str())) return refused(id, "host");
  if (!g_settings_set_int(settings.p, "port", endpoint.port)) return refused(id, "port");
  return {};
}

class GSettingsSystemProxy final : public SystemProxy {
 public:
  // SystemProxy
  std::expected<ProxySetting, std::string> read() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    // The default source is null when no compiled schemas are found, so the lookup is skipped
    // then.
    SchemaRef schema(source ? g_settings_schema_source_lookup(source, k_schema, TRUE) : nullptr);
    if (!schema.p || !has_key(schema.p, "mode")) return std::unexpected(not_installed());
    Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
    ProxySetting setting;
    const auto mode = take_string(g_settings_get_string(settings.p, "mode"));
    // With "none" or another mode both flags stay false, yet the hosts below are still read.
    setting.enabled = mode == "manual";
    setting.automatic = mode == "auto";
    setting.http = read_endpoint(source, "org.gnome.system.proxy.http");
    setting.https = read_endpoint(source, "org.gnome.system.proxy.https");
    setting.socks = read_endpoint(source, "org.gnome.system.proxy.socks");
    if (has_key(schema.p, "ignore-hosts")) {
      gchar** hosts = g_settings_get_strv(settings.p, "ignore-hosts");
      for (gchar** h = hosts; h && *h; ++h) setting.bypass.emplace_back(*h);
      // Frees the array and its strings, which `bypass` has copied by now.
      g_strfreev(hosts);
    }
    if (has_key(schema.p, "autoconfig-url")) {
      setting.autoconfig_url = take_string(g_settings_get_string(settings.p, "autoconfig-url"));
    }
    return setting;
  }

  // The mode is written last, so programs that react to it see the new
  // hosts already in place; GSettings itself tells them of the change.
  std::expected<void, std::string> write(const ProxySetting& setting) override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    SchemaRef schema(source ? g_settings_schema_source_lookup(source, k_schema, TRUE) : nullptr);
    if (!schema.p || !has_key(schema.p, "mode")) return std::unexpected(not_installed());
    Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
    // The first refusal ends the write. Keys written before it keep their new values, while the
    // mode stays as it was.
    if (auto r = write_endpoint(source, "org.gnome.system.proxy.http", setting.http); !r) return r;
    if (auto r = write_endpoint(source, "org.gnome.system.proxy.https", setting.https); !r) return r;
    if (auto r = write_endpoint(source, "org.gnome.system.proxy.socks", setting.socks); !r) return r;
    if (has_key(schema.p, "ignore-hosts")) {
      // Holds pointers into `setting`, which outlives the call. The closing null ends the list for
      // GIO, so an empty bypass list clears the stored one.
      std::vector<const gchar*> hosts;
      for (const auto& h : setting.bypass) hosts.push_back(h.c_str());
      hosts.push_back(nullptr);
      if (!g_settings_set_strv(settings.p, "ignore-hosts", hosts.data())) return refused(k_schema, "ignore-hosts");
    }
    // A schema without the key is no error. An empty URL is written too, which clears an old one.
    if (has_key(schema.p, "autoconfig-url") &&
        !g_settings_set_string(settings.p, "autoconfig-url", setting.autoconfig_url.c_str())) {
      return refused(k_schema, "autoconfig-url");
    }
    // Manual wins when both flags are set.
    const char* mode = setting.enabled ? "manual" : setting.automatic ? "auto" : "none";
    if (!g_settings_set_string(settings.p, "mode", mode)) return refused(k_schema, "mode");
    // Writes are queued by the backend; wait until they have reached it.
    g_settings_sync();
    return {};
  }
};

}  // namespace

std::unique_ptr<SystemProxy> make_gsettings_system_proxy() { return std::make_unique<GSettingsSystemProxy>(); }

}  // namespace brevanto::platform
