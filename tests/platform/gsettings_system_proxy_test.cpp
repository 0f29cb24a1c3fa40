#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system_proxy.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

// Settings written through GIO itself, into the in-memory backend.
void set_endpoint(GSettings* proxy, const char* child, const char* host, int port) {
  GSettings* settings = g_settings_get_child(proxy, child);
  g_settings_set_string(settings, "host", host);
  g_settings_set_int(settings, "port", port);
  g_object_unref(settings);
}

TEST(GSettingsSystemProxy, ReadsTheDesktopsManualProxy) {
  setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  g_settings_set_string(proxy, "mode", "manual");
  set_endpoint(proxy, "http", "10.0.0.1", 3128);
  set_endpoint(proxy, "https", "10.0.0.2", 3129);
  set_endpoint(proxy, "socks", "10.0.0.3", 1080);
  const gchar* bypass[] = {"localhost", "*.lan", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", bypass);

  auto system = make_gsettings_system_proxy();
  auto setting = system->read();
  ASSERT_TRUE(setting.has_value()) << setting.error();
  EXPECT_TRUE(setting->enabled);
  EXPECT_EQ(setting->http.host, "10.0.0.1");
  EXPECT_EQ(setting->http.port, 3128);
  EXPECT_EQ(setting->https.host, "10.0.0.2");
  EXPECT_EQ(setting->socks.port, 1080);
  EXPECT_EQ(setting->bypass, (std::vector<std::string>{"localhost", "*.lan"}));

  g_settings_set_string(proxy, "mode", "auto");
  EXPECT_FALSE(system->read()->enabled);
  g_object_unref(proxy);
}

TEST(GSettingsSystemProxyDeathTest, FailsPlainlyWhereTheDesktopHasNoSuchSetting) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempDir empty;
  EXPECT_EXIT(
      {
        // A fresh process that sees no installed schemas at all.
        setenv("XDG_DATA_DIRS", empty.path().c_str(), 1);
        unsetenv("GSETTINGS_SCHEMA_DIR");
        setenv("XDG_DATA_HOME", empty.path().c_str(), 1);
        auto setting = make_gsettings_system_proxy()->read();
        const bool plain = !setting && setting.error().find("org.gnome.system.proxy is not installed") !=
                                           std::string::npos;
        std::exit(plain ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevanto::platform
