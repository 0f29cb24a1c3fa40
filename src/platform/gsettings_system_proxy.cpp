// The only file that talks to GIO's settings.
#include <gio/gio.h>

#include "platform/system_proxy.hpp"

namespace brevanto::platform {
namespace {

constexpr const char* k_schema = "org.gnome.system.proxy";

// Owns one GObject reference.
template <class T>
struct Ref {
  T* p = nullptr;
  explicit Ref(T* raw) : p(raw) {}
  ~Ref() {
    if (p) g_object_unref(p);
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
};

struct SchemaRef {
  GSettingsSchema* p = nullptr;
  explicit SchemaRef(GSettingsSchema* raw) : p(raw) {}
  ~SchemaRef() {
    if (p) g_settings_schema_unref(p);
  }
  SchemaRef(const SchemaRef&) = delete;
  SchemaRef& operator=(const SchemaRef&) = delete;
};

std::string take_string(gchar* raw) {
  std::string s = raw ? raw : "";
  g_free(raw);
  return s;
}

// A key read only when the installed schema has it: GIO aborts the process on
// an unknown key, and schema versions differ between desktops.
bool has_key(GSettingsSchema* schema, const char* key) { return g_settings_schema_has_key(schema, key); }

ProxyEndpoint read_endpoint(GSettingsSchemaSource* source, const char* id) {
  ProxyEndpoint endpoint;
  SchemaRef schema(g_settings_schema_source_lookup(source, id, TRUE));
  if (!schema.p || !has_key(schema.p, "host") || !has_key(schema.p, "port")) return endpoint;
  Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
  endpoint.host = take_string(g_settings_get_string(settings.p, "host"));
  const gint port = g_settings_get_int(settings.p, "port");
  endpoint.port = port > 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : 0;
  return endpoint;
}

class GSettingsSystemProxy final : public SystemProxy {
 public:
  // SystemProxy
  std::expected<ProxySetting, std::string> read() override {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    SchemaRef schema(source ? g_settings_schema_source_lookup(source, k_schema, TRUE) : nullptr);
    if (!schema.p || !has_key(schema.p, "mode")) {
      return std::unexpected(std::string("system proxy: GSettings schema ") + k_schema + " is not installed");
    }
    Ref<GSettings> settings(g_settings_new_full(schema.p, nullptr, nullptr));
    ProxySetting setting;
    setting.enabled = take_string(g_settings_get_string(settings.p, "mode")) == "manual";
    setting.http = read_endpoint(source, "org.gnome.system.proxy.http");
    setting.https = read_endpoint(source, "org.gnome.system.proxy.https");
    setting.socks = read_endpoint(source, "org.gnome.system.proxy.socks");
    if (has_key(schema.p, "ignore-hosts")) {
      gchar** hosts = g_settings_get_strv(settings.p, "ignore-hosts");
      for (gchar** h = hosts; h && *h; ++h) setting.bypass.emplace_back(*h);
      g_strfreev(hosts);
    }
    return setting;
  }
};

}  // namespace

std::unique_ptr<SystemProxy> make_gsettings_system_proxy() { return std::make_unique<GSettingsSystemProxy>(); }

}  // namespace brevanto::platform
