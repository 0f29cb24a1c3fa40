/*
 * Runs the desktop proxy controller and the ownership record against a desktop setting kept in a
 * text file. A controller call changes that file, and the test then reads it back through a
 * separate accessor, so the checks see what was stored and not what the controller remembers. The
 * ownership functions work on a root folder and keep a JSON record in data/system-proxy-owner.json
 * below it. Their order matters: the record is written before the desktop changes and removed
 * after the desktop is restored, so that a later run can still find the user's setting.
 */
#include "runtime/system_proxy_owner.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/fake_clock.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;
using platform::ProxyEndpoint;
using platform::ProxySetting;
using testing::TempDir;

// The controller over the file-backed desktop setting in a temporary folder.
struct Desktop {
  // Declared first because members are initialised in declaration order: the path is built from
  // the folder, and the controller from the path. Destruction runs backwards, so the folder
  // outlives the controller.
  TempDir dir;
  fs::path file = dir / "desktop-proxy.txt";
  // The lambda holds its own copy of the path, so it does not depend on where this object lives.
  SystemProxyController controller{[f = file] { return platform::make_file_system_proxy(f); }};

  // A new accessor reads the file at the moment of the call. The dereference presumes that the
  // read succeeds.
  ProxySetting setting() { return *platform::make_file_system_proxy(file)->read(); }
  // A failed ASSERT returns from this function alone: the test is marked as failed, but its body
  // goes on.
  void put(const ProxySetting& s) { ASSERT_TRUE(platform::make_file_system_proxy(file)->write(s)); }
};

// Differs from our setting in address, port and bypass list, and leaves socks unset, so a partial
// restore would show up in a comparison of the whole setting.
ProxySetting user_proxy() {
  ProxySetting s;
  s.enabled = true;
  s.http = s.https = {"proxy.corp", 3128};
  s.bypass = {"*.corp"};
  return s;
}

TEST(SystemProxyController, GivesTheUsersOwnProxyBackAfterUs) {
  Desktop desktop;
  desktop.put(user_proxy());
  // The answer joins host and port, the same form that disable takes below.
  ASSERT_EQ(desktop.controller.set("127.0.0.1", 2080), "127.0.0.1:2080");
  auto ours = desktop.setting();
  EXPECT_TRUE(ours.enabled);
  EXPECT_EQ(ours.socks, (ProxyEndpoint{"127.0.0.1", 2080}));
  // Our bypass list replaces the user's "*.corp" and is not merged with it.
  EXPECT_EQ(ours.bypass, system_proxy_bypass());
  // A restart sets it again: the user's setting is still the one to restore.
  ASSERT_TRUE(desktop.controller.set("127.0.0.1", 2080));
  ASSERT_TRUE(desktop.controller.disable("127.0.0.1:2080"));
  EXPECT_EQ(desktop.setting(), user_proxy());
}

TEST(SystemProxyController, SwitchesOffKeepingHostsWhenTheUserHadNoProxy) {
  Desktop desktop;
  ASSERT_TRUE(desktop.controller.set("127.0.0.1", 2080));
  // Works without naming the address that is expected on the desktop.
  ASSERT_TRUE(desktop.controller.disable(std::nullopt));
  auto off = desktop.setting();
  EXPECT_FALSE(off.enabled);
  // With no user proxy to give back, the switch goes off while the addresses and the bypass list
  // stay in place.
  EXPECT_EQ(off.http, (ProxyEndpoint{"127.0.0.1", 2080}));
  EXPECT_EQ(off.bypass, system_proxy_bypass());
}

TEST(SystemProxyController, ReadsWhetherEveryProxyPointsAtUs) {
  struct Case {
    const char* name;
    ProxySetting setting;
    std::string host;
    bool ours;
  };
  // Leaves https empty, so the rows that expect true also show that an unset endpoint does not
  // count against us.
  auto manual = [](ProxyEndpoint http, ProxyEndpoint socks) {
    ProxySetting s;
    s.enabled = true;
    s.http = std::move(http);
    s.socks = std::move(socks);
    return s;
  };
  ProxySetting off = manual({"127.0.0.1", 2080}, {});
  off.enabled = false;
  const Case cases[] = {
      {"all at us", manual({"127.0.0.1", 2080}, {"127.0.0.1", 2080}), "127.0.0.1", true},
      {"one elsewhere", manual({"127.0.0.1", 2080}, {"127.0.0.1", 1080}), "127.0.0.1", false},
      {"capitals", manual({"LocalHost", 2080}, {}), " localhost", true},
      {"localhost is not 127.0.0.1", manual({"localhost", 2080}, {}), "127.0.0.1", false},
      {"switched off", off, "127.0.0.1", false},
      {"nothing named", manual({}, {}), "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desktop desktop;
    desktop.put(c.setting);
    auto read = desktop.controller.read(c.host, 2080);
    // Two layers: the outer one says whether the setting could be read, the inner one whether it
    // points at us.
    ASSERT_TRUE(read);
    EXPECT_EQ(read->has_value(), c.ours);
  }
}

TEST(SystemProxyController, FailsPlainlyWithoutADesktopSetting) {
  // A factory that yields an error in place of an accessor, as on a desktop without a supported
  // setting.
  SystemProxyController controller([] {
    return std::expected<std::unique_ptr<platform::SystemProxy>, std::string>(
        std::unexpected(std::string(platform::k_no_desktop_proxy)));
  });
  auto set = controller.set("127.0.0.1", 2080);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "core error: no supported desktop proxy setting");

  // Without a record there is nothing of ours to clear; with one, the
  // failure is reported and the record kept for a session that can.
  TempDir root;
  // Comparing with false demands a successful answer of "nothing cleared"; an error would not be
  // equal to it.
  EXPECT_EQ(clear_stale_owned_proxy(root.path(), 2080, controller), false);
  ASSERT_TRUE(record_proxy_ownership(root.path(), "127.0.0.1", 2080, std::nullopt));
  auto kept = clear_stale_owned_proxy(root.path(), 2080, controller);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "core error: no supported desktop proxy setting");
  EXPECT_TRUE(fs::exists(proxy_ownership_path(root.path())));
}

TEST(ProxyOwnership, IsWrittenPrivatelyAndReadBack) {
  TempDir root;
  // The clock counts milliseconds while the record holds seconds: 1'700'000'000'000 becomes
  // 1700000000.
  testing::FakeClock clock(1'700'000'000'000);
  ASSERT_TRUE(record_proxy_ownership(root.path(), "127.0.0.1", 2080, user_proxy(), clock));
  const auto text = root.read("data/system-proxy-owner.json");
  // Compares the raw text to pin key order and indentation, and stops before the pid, which
  // differs from run to run.
  EXPECT_TRUE(text.starts_with("{\n  \"host\": \"127.0.0.1\",\n  \"port\": 2080,\n  \"pid\": ")) << text;
  EXPECT_NE(text.find("\"updated_at\": 1700000000"), std::string::npos);
  EXPECT_FALSE(fs::exists(root / "data/system-proxy-owner.json.tmp"));
  // An exact comparison: one extra bit for group or others would fail it.
  EXPECT_EQ(fs::status(root / "data/system-proxy-owner.json").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  auto record = read_proxy_ownership(text);
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(record->previous, user_proxy());

  // Without updated_at the record is refused, although the other three fields are present.
  EXPECT_FALSE(read_proxy_ownership(R"({"host":"127.0.0.1","port":2080,"pid":1})"));
  EXPECT_FALSE(read_proxy_ownership("{\"host\""));
  // An unknown key is ignored, and a previous setting of the wrong type reads as none instead of
  // spoiling the record.
  auto odd = read_proxy_ownership(R"({"host":"h","port":1,"pid":2,"updated_at":3,"extra":true,"previous":7})");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->previous, std::nullopt);

  ASSERT_TRUE(remove_proxy_ownership(root.path()));
  // Removing a record that is already gone counts as success.
  EXPECT_TRUE(remove_proxy_ownership(root.path()));
}

TEST(ClearStaleOwnedProxy, SwitchesOffOurLeftoverEvenWithoutARecord) {
  Desktop desktop;
  ProxySetting leftover;
  leftover.enabled = true;
  leftover.http = leftover.socks = {"127.0.0.1", 2080};
  desktop.put(leftover);
  // With no record, the port passed in is what the leftover is matched against.
  EXPECT_EQ(clear_stale_owned_proxy(desktop.dir.path(), 2080, desktop.controller), true);
  EXPECT_FALSE(desktop.setting().enabled);
  // The addresses are still in the file, but a proxy that is switched off no longer counts as
  // ours.
  EXPECT_EQ(clear_stale_owned_proxy(desktop.dir.path(), 2080, desktop.controller), false);
}

TEST(ClearStaleOwnedProxy, RestoresTheUsersProxyNamedInTheRecord) {
  Desktop desktop;
  ASSERT_TRUE(desktop.controller.set("127.0.0.1", 7890));
  // Replaces what set just wrote with the spelling "localhost", so that the record's "Localhost"
  // has to match without regard to case.
  desktop.put([] {
    ProxySetting s;
    s.enabled = true;
    s.http = {"localhost", 7890};
    return s;
  }());
  ASSERT_TRUE(record_proxy_ownership(desktop.dir.path(), "Localhost", 7890, user_proxy()));
  // A later run: a fresh controller, another mixed port; the record decides.
  SystemProxyController fresh([f = desktop.file] { return platform::make_file_system_proxy(f); });
  // The port passed in, 2080, does not fit the desktop's 7890. The match and the setting to
  // restore both come from the record, as this controller has made no change of its own.
  EXPECT_EQ(clear_stale_owned_proxy(desktop.dir.path(), 2080, fresh), true);
  EXPECT_EQ(desktop.setting(), user_proxy());
  EXPECT_FALSE(fs::exists(proxy_ownership_path(desktop.dir.path())));
}

TEST(ClearStaleOwnedProxy, LeavesAForeignHostAloneAndKeepsTheRecordOnFailure) {
  Desktop desktop;
  desktop.put(user_proxy());
  ASSERT_TRUE(record_proxy_ownership(desktop.dir.path(), "192.168.1.10", 2080, std::nullopt));
  // The desktop points at proxy.corp and not at the recorded host, so nothing is switched off and
  // the record is dropped as out of date.
  EXPECT_EQ(clear_stale_owned_proxy(desktop.dir.path(), 2080, desktop.controller), false);
  EXPECT_EQ(desktop.setting(), user_proxy());
  EXPECT_FALSE(fs::exists(proxy_ownership_path(desktop.dir.path())));

  // The last line makes writes to this file fail with the rest of that line as the message.
  // Reading still works, so our proxy is recognised before the write is refused.
  desktop.dir.write("desktop-proxy.txt", "mode manual\nhttp 127.0.0.1 2080\nfail-write settings are locked\n");
  ASSERT_TRUE(record_proxy_ownership(desktop.dir.path(), "127.0.0.1", 2080, std::nullopt));
  auto failed = clear_stale_owned_proxy(desktop.dir.path(), 2080, desktop.controller);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "core error: settings are locked");
  EXPECT_TRUE(fs::exists(proxy_ownership_path(desktop.dir.path())));
}

// The desktop as a kill would leave it at the moment of each of our writes:
// the record must already hold the user's setting when the desktop stops
// holding it, and go only once the desktop has it back.
class WatchedProxy final : public platform::SystemProxy {
 public:
  WatchedProxy(fs::path file, fs::path record)
      : inner_(platform::make_file_system_proxy(std::move(file))), record_(std::move(record)) {}
  std::expected<ProxySetting, std::string> read() override { return inner_->read(); }
  std::expected<void, std::string> write(const ProxySetting& setting) override {
    // Must be sampled before the inner write, since afterwards it would no longer show which of
    // the two came first.
    record_seen.push_back(fs::exists(record_));
    return inner_->write(setting);
  }
  // Static because the controller owns the accessors it gets from its factory, and the
  // observations must outlive them.
  static inline std::vector<bool> record_seen;

 private:
  std::unique_ptr<platform::SystemProxy> inner_;
  fs::path record_;
};

TEST(SetOwnedSystemProxy, RecordsTheUsersSettingBeforeTheDesktopChangesAndDropsItAfter) {
  Desktop desktop;
  desktop.put(user_proxy());
  const auto record = proxy_ownership_path(desktop.dir.path());
  // The return type is spelled out because the unique_ptr to the derived class has to convert to
  // the expected of the base pointer.
  SystemProxyController controller([&]() -> std::expected<std::unique_ptr<platform::SystemProxy>, std::string> {
    return std::make_unique<WatchedProxy>(desktop.file, record);
  });
  // The list is shared by all instances, so it has to start empty here.
  WatchedProxy::record_seen.clear();
  ASSERT_EQ(set_owned_system_proxy(desktop.dir.path(), 2080, controller), "127.0.0.1:2080");
  // Read between set and release, because release deletes the record.
  auto written = read_proxy_ownership(desktop.dir.read("data/system-proxy-owner.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->port, 2080);
  EXPECT_EQ(written->previous, user_proxy());
  ASSERT_TRUE(release_owned_system_proxy(desktop.dir.path(), controller));
  EXPECT_EQ(desktop.setting(), user_proxy());
  EXPECT_FALSE(fs::exists(record));
  // One entry for the set and one for the restore, both with the record in place.
  EXPECT_EQ(WatchedProxy::record_seen, (std::vector<bool>{true, true}));
}

TEST(SetOwnedSystemProxy, LeavesTheDesktopAloneWhenTheRecordCannotBeWritten) {
  Desktop desktop;
  desktop.put(user_proxy());
  // A plain file of that name keeps the folder for the record from being created, whatever rights
  // the test runs with.
  desktop.dir.write("data", "a file where the folder should be");
  auto set = set_owned_system_proxy(desktop.dir.path(), 2080, desktop.controller);
  ASSERT_FALSE(set);
  EXPECT_TRUE(set.error().message().starts_with("core error: desktop proxy left unchanged: cannot record ownership: "))
      << set.error().message();
  EXPECT_EQ(desktop.setting(), user_proxy());
  // The failed attempt leaves no remembered setting in the controller either.
  EXPECT_FALSE(desktop.controller.previous_setting());
}

// A desktop that still points at us from a run that ended without giving it
// back: the user's setting is in the record, and a new set must keep it.
TEST(SetOwnedSystemProxy, KeepsTheUsersSettingOfARecordAlreadyThere) {
  Desktop desktop;
  ASSERT_TRUE(desktop.controller.set("127.0.0.1", 2080));
  ASSERT_TRUE(record_proxy_ownership(desktop.dir.path(), "127.0.0.1", 2080, user_proxy()));
  // Plays the later run. The desktop now shows our own address, so the record is the one place
  // that still has the user's setting.
  auto fresh = desktop.controller.fresh();
  ASSERT_TRUE(set_owned_system_proxy(desktop.dir.path(), 2080, fresh));
  auto written = read_proxy_ownership(desktop.dir.read("data/system-proxy-owner.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ(written->previous, user_proxy());
  ASSERT_TRUE(release_owned_system_proxy(desktop.dir.path(), fresh));
  EXPECT_EQ(desktop.setting(), user_proxy());
}

TEST(NoteProxyOwnership, LogsAFailedWrite) {
  TempDir root;
  root.write("data", "a file where the folder should be");
  SystemProxyController controller;
  testing::clear_app_log();
  // Returns nothing to check, so the failure can be seen in the log alone.
  note_proxy_ownership(root.path(), 2080, controller);
  auto lines = testing::app_log_messages("system_proxy");
  // An ASSERT, because the next line indexes the first message.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("record ownership failed: io error: ")) << lines[0];
}

}  // namespace
}  // namespace brevanto::runtime
