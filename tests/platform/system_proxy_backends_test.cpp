/*
 * Runs the GSettings, KDE and file backends of SystemProxy against temporary folders, then checks
 * which desktops make_desktop_system_proxy accepts. The backend tests share manual_setting as
 * sample data and expect_round_trips, which writes several settings in turn and reads each back.
 * Those round trips end on a default ProxySetting, so a test that wants manual values stored
 * afterwards has to write them again.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/system_proxy.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

using testing::TempDir;

// The KDE test compares the whole file these values produce, so a changed port or bypass entry
// must be changed there too.
ProxySetting manual_setting() {
  ProxySetting s;
  s.enabled = true;
  s.http = {"127.0.0.1", 2080};
  s.https = {"127.0.0.1", 2080};
  s.socks = {"127.0.0.1", 2080};
  s.bypass = {"localhost", "127.0.0.0/8", "10.0.0.0/8"};
  return s;
}

// Every backend keeps what it is given, automatic and off included.
void expect_round_trips(SystemProxy& proxy) {
  ProxySetting automatic;
  automatic.automatic = true;
  automatic.autoconfig_url = "http://wpad.lan/proxy.pac";
  // An endpoint beside the script URL: a backend that drops endpoints in automatic mode fails the
  // comparison.
  automatic.http = {"10.0.0.1", 3128};
  // The order matters: each write lands on the previous setting, so a URL, endpoint or bypass list
  // left over from it breaks equality.
  for (const auto& setting : {manual_setting(), automatic, ProxySetting{}}) {
    ASSERT_TRUE(proxy.write(setting));
    auto back = proxy.read();
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, setting);
  }
}

// The child reports through its exit code: 0 needs no failed expectation and both the manual mode
// and the socks group in the keyfile.
TEST(GSettingsSystemProxyDeathTest, WritesThroughTheKeyfileBackend) {
  // "threadsafe" runs the test binary anew for the child instead of only forking, so no GIO state
  // from earlier tests comes along.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir config;
  EXPECT_EXIT(
      {
        // A fresh process, so GIO picks the keyfile backend under our folder.
        setenv("GSETTINGS_BACKEND", "keyfile", 1);
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        auto proxy = make_gsettings_system_proxy();
        expect_round_trips(*proxy);
        ASSERT_TRUE(proxy->write(manual_setting()));
        const auto keyfile = testing::read_file(config / "glib-2.0/settings/keyfile");
        const bool stored = keyfile.find("mode='manual'") != std::string::npos &&
                            keyfile.find("[system/proxy/socks]") != std::string::npos;
        std::exit(::testing::Test::HasFailure() || !stored ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(KdeSystemProxy, EditsOnlyItsKeysInKioslavercAndNotifiesKio) {
  TempDir config;
  // The group starts with a key to keep (AuthMode), a key to change, and httpProxy twice.
  config.write("kioslaverc",
               "[Cache]\nCacheSize=1024\n\n[Proxy Settings]\nAuthMode=0\nProxyType=0\n"
               "httpProxy=http://old 1\nhttpProxy=http://duplicate 2\n\n[Other]\nkey=value\n");
  int notified = 0;
  auto proxy = make_kde_system_proxy(config.path(), [&] { ++notified; });
  ASSERT_TRUE(proxy->write(manual_setting()));
  // One write changes several keys but notifies once.
  EXPECT_EQ(notified, 1);
  // The two httpProxy lines become one in the old place, absent keys join the end of the group,
  // and the empty script URL is still written as a key.
  EXPECT_EQ(config.read("kioslaverc"),
            "[Cache]\nCacheSize=1024\n\n[Proxy Settings]\nAuthMode=0\nProxyType=1\n"
            "httpProxy=http://127.0.0.1 2080\nhttpsProxy=http://127.0.0.1 2080\n"
            "socksProxy=socks://127.0.0.1 2080\nNoProxyFor=localhost,127.0.0.0/8,10.0.0.0/8\n"
            "Proxy Config Script=\n\n[Other]\nkey=value\n");
  expect_round_trips(*proxy);
}

TEST(KdeSystemProxy, ReadsTheFormsUsersAndOlderVersionsWrite) {
  TempDir config;
  auto proxy = make_kde_system_proxy(config.path(), [] {});
  // No kioslaverc exists yet: that reads as the default setting, not as an error.
  auto missing = proxy->read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ProxySetting{});

  // Covers spaces around a key, a port after a colon or a space, a trailing slash and a bracketed
  // IPv6 host without a scheme. The bypass list "localhost, .lan,," must give two entries, trimmed
  // and without empty ones.
  config.write("kioslaverc",
               "[Proxy Settings]\n ProxyType = 1\nhttpProxy=http://proxy.lan:3128/\nhttpsProxy=[::1]:8443\n"
               "socksProxy=socks://10.0.0.3 1080\nNoProxyFor=localhost, .lan,,\n");
  auto read = proxy->read();
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->http, (ProxyEndpoint{"proxy.lan", 3128}));
  EXPECT_EQ(read->https, (ProxyEndpoint{"::1", 8443}));
  EXPECT_EQ(read->socks, (ProxyEndpoint{"10.0.0.3", 1080}));
  EXPECT_EQ(read->bypass, (std::vector<std::string>{"localhost", ".lan"}));

  // A file without the group gains it at its end.
  config.write("kioslaverc", "[General]\na=b\n");
  ASSERT_TRUE(proxy->write(ProxySetting{}));
  EXPECT_TRUE(config.read("kioslaverc").starts_with("[General]\na=b\n\n[Proxy Settings]\nProxyType=0\n"));
}

TEST(FileSystemProxy, KeepsTheSettingAndFailsWritesOnRequest) {
  TempDir dir;
  auto proxy = make_file_system_proxy(dir / "proxy.txt");
  expect_round_trips(*proxy);
  // Replaces the file left by the round trips; the text after "fail-write" comes back as the error
  // of the next write.
  dir.write("proxy.txt", "mode none\nfail-write dconf is read-only\n");
  auto failed = proxy->write(manual_setting());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "dconf is read-only");
}

TEST(MakeDesktopSystemProxy, ChoosesByTheCurrentDesktop) {
  TempDir dir;
  struct Case {
    const char* name;
    const char* desktop;
    const char* file;
    bool supported;
  };
  const Case cases[] = {
      {"kde", "KDE", nullptr, true},
      {"gnome family listed second", "Budgie:GNOME", nullptr, true},
      {"ubuntu's gnome", "ubuntu:GNOME", nullptr, true},
      {"xfce", "XFCE", nullptr, false},
      {"unset", nullptr, nullptr, false},
      {"the test file wins", "XFCE", "proxy.txt", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept outside the lambda because the lookup returns a pointer into it, which must stay valid
    // after the lambda returns.
    const std::string file = c.file ? (dir / c.file).string() : "";
    auto proxy = make_desktop_system_proxy([&](const char* name) -> const char* {
      const std::string_view n = name;
      if (n == "XDG_CURRENT_DESKTOP") return c.desktop;
      if (n == "BREVANTO_SYSTEM_PROXY_FILE") return c.file ? file.c_str() : nullptr;
      if (n == "XDG_CONFIG_HOME") return dir.path().c_str();
      return nullptr;
    });
    // ASSERT, not EXPECT: a mismatch must stop here, before error() is called on a result that
    // holds a proxy.
    ASSERT_EQ(proxy.has_value(), c.supported);
    if (!c.supported) {
      EXPECT_EQ(proxy.error(), "no supported desktop proxy setting");
    }
  }
}

}  // namespace
}  // namespace brevanto::platform
