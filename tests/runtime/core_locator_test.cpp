/*
 * Installs shipped cores and their companion files into the bin folder of a data directory, then
 * probes and removes them there. An Install gives a test both folders; the test ships small shell
 * scripts under a core's name, calls the locator and reads the data directory back. A regular file
 * already in bin wins over the shipped one, while a link is replaced. The probing tests really
 * start the scripts through the process launcher, so they need /bin/sh.
 */
#include "runtime/core_locator.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "runtime/core_companions.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A data directory and a resource folder holding shipped cores.
struct Install {
  TempDir data;
  TempDir resources;
  // Members are initialized in the order they are declared, so this has to stay below resources,
  // whose path it reads.
  fs::path shipped_dir = resources / "bin" / std::string(shipped_platform_folder());

  fs::path ship(std::string_view relative, std::string_view bytes) {
    return resources.write("bin/" + std::string(shipped_platform_folder()) + "/" + std::string(relative), bytes);
  }
  // The mode becomes 0700 whatever the write gave it; without the execute bit the script could not
  // be started.
  fs::path executable(std::string_view name, std::string_view script) {
    auto path = ship(name, script);
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
};

TEST(EnsureCoreBinary, CopiesTheShippedCoreOnceWithItsFiles) {
  Install in;
  in.executable("xray", "#!/bin/sh\n");
  // The label ships without a v and with a newline; the installed file holds v1.10.0, trimmed and
  // prefixed.
  in.ship("xray-version.txt", "1.10.0\n");
  in.ship("geosite.dat", "shipped site");
  in.ship("geoip.dat", "shipped ip");
  // Companion files are filled in one by one: this one is there first and is kept, while the
  // missing geoip.dat is copied.
  in.data.write("bin/geosite.dat", "already there");

  auto exe = ensure_core_binary(in.data.path(), in.resources.path(), CoreKind::Xray);
  ASSERT_EQ(exe, in.data / "bin/xray");
  EXPECT_TRUE((fs::status(*exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(in.data.read("bin/xray-version.txt"), "v1.10.0");
  EXPECT_EQ(in.data.read("bin/geosite.dat"), "already there");
  EXPECT_EQ(in.data.read("bin/geoip.dat"), "shipped ip");
  EXPECT_EQ(installed_core_version(in.data.path(), in.resources.path(), CoreKind::Xray), "v1.10.0");

  // From now on the installed copy is used whatever ships.
  in.executable("xray", "#!/bin/sh\n# a newer build\n");
  EXPECT_EQ(ensure_core_binary(in.data.path(), in.resources.path(), CoreKind::Xray), in.data / "bin/xray");
  EXPECT_EQ(in.data.read("bin/xray"), "#!/bin/sh\n");
}

// A link in `bin` is no installed copy: the shipped files replace the links
// themselves, and whatever they pointed at is left as it was.
TEST(EnsureCoreBinary, ReplacesLinksInBinWithoutWritingThroughThem) {
  Install in;
  TempDir elsewhere;
  in.executable("xray", "#!/bin/sh\n# shipped\n");
  in.ship("xray-version.txt", "1.10.0");
  in.ship("geoip.dat", "shipped ip");
  const auto own_build = elsewhere.write("my-xray", "the user's own build");
  const auto own_version = elsewhere.write("my-version", "mine");
  const auto own_geoip = elsewhere.write("my-geoip", "my ip list");
  fs::create_directories(in.data / "bin");
  fs::create_symlink(own_build, in.data / "bin/xray");
  fs::create_symlink(own_version, in.data / "bin/xray-version.txt");
  fs::create_symlink(own_geoip, in.data / "bin/geoip.dat");

  testing::clear_app_log();
  ASSERT_EQ(ensure_core_binary(in.data.path(), in.resources.path(), CoreKind::Xray), in.data / "bin/xray");
  EXPECT_EQ(testing::read_file(own_build), "the user's own build");
  EXPECT_EQ(testing::read_file(own_version), "mine");
  EXPECT_EQ(testing::read_file(own_geoip), "my ip list");
  // symlink_status looks at the entry itself. Plain status would follow a link and report a
  // regular file even if the link were still there.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(in.data / "bin/xray")));
  EXPECT_EQ(in.data.read("bin/xray"), "#!/bin/sh\n# shipped\n");
  EXPECT_EQ(in.data.read("bin/xray-version.txt"), "v1.10.0");
  EXPECT_EQ(in.data.read("bin/geoip.dat"), "shipped ip");
  const auto warnings = testing::app_log_messages("core", LogLevel::Warn);
  // Three links were replaced, but only the one in the core's place is reported.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with((in.data / "bin/xray").string() + " is a link")) << warnings[0];
}

TEST(EnsureCoreBinary, AnswersNothingWithoutAnyCopy) {
  TempDir data;
  // With no resource folder and an empty data directory there is nowhere left to look; the answer
  // is an empty optional, not an error.
  EXPECT_EQ(ensure_core_binary(data.path(), std::nullopt, CoreKind::Singbox), std::nullopt);
  EXPECT_EQ(resolve_core_binary(data.path(), std::nullopt, CoreKind::Singbox), std::nullopt);
  EXPECT_EQ(installed_core_version(data.path(), std::nullopt, CoreKind::Singbox), std::nullopt);
}

TEST(FindShippedCore, PrefersACopyOutsideABuildOutputFolder) {
  TempDir root;
  const auto platform = std::string(shipped_platform_folder());
  // The resource folder itself lies in a build output; a copy in its bin
  // folder and one at its top both do, so the first existing one is taken.
  const fs::path resources = root / "target/release/res";
  root.write("target/release/res/bin/" + platform + "/mihomo", "a");
  root.write("target/release/res/mihomo", "b");
  EXPECT_EQ(find_shipped_core(resources, CoreKind::Mihomo), resources / "bin" / platform / "mihomo");

  Install in;
  in.ship("sing-box", "shipped");
  EXPECT_EQ(find_shipped_core(in.resources.path(), CoreKind::Singbox), in.shipped_dir / "sing-box");
}

TEST(IsBuildOutputPath, NeedsTargetDirectlyBeforeDebugOrRelease) {
  EXPECT_TRUE(is_build_output_path("/src/target/release/sing-box"));
  EXPECT_TRUE(is_build_output_path("target/debug"));
  // A target/debug pair does exist here, but the first target is followed by another target, and
  // the later pair does not count.
  EXPECT_FALSE(is_build_output_path("/src/target/target/debug/sing-box"));
  EXPECT_FALSE(is_build_output_path("/src/Target/Release/sing-box"));
  EXPECT_FALSE(is_build_output_path("/src/release/target"));
}

TEST(NormalizeVersionLabel, AddsOneLowerCaseV) {
  EXPECT_EQ(normalize_version_label(" 1.2.3\n"), "v1.2.3");
  EXPECT_EQ(normalize_version_label("v1.2.3"), "v1.2.3");
  // A capital V is not taken as the prefix, so a second letter is put before it.
  EXPECT_EQ(normalize_version_label("V1.2.3"), "vV1.2.3");
  EXPECT_EQ(normalize_version_label(""), "v");
}

TEST(ProbeCoreVersion, RunsTheCoreAndReadsItsAnswer) {
  Install in;
  struct Case {
    const char* name;
    const char* script;
    std::optional<std::string> version;
    std::string error;
  };
  // The error text carries the exit status and then the standard error output unchanged, so boom
  // keeps its newline. Empty output is an error even though that script exits with 0.
  const Case cases[] = {
      {"version", "#!/bin/sh\necho 'sing-box version 1.11.0'\necho 'Tags: with_gvisor'\n", "v1.11.0", ""},
      {"prints nothing", "#!/bin/sh\n", std::nullopt, "core error: empty version output"},
      {"fails", "#!/bin/sh\necho boom >&2\nexit 1\n", std::nullopt, "core error: version exit exit status: 1: boom\n"},
  };
  auto launcher = platform::make_process_launcher();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the script at the same path, so the probe has to run the file afresh
    // and not reuse an earlier answer.
    auto exe = in.executable("sing-box", c.script);
    auto probed = probe_core_version(CoreKind::Singbox, exe, *launcher);
    if (c.version) {
      ASSERT_TRUE(probed) << probed.error().message();
      EXPECT_EQ(*probed, *c.version);
    } else {
      ASSERT_FALSE(probed);
      EXPECT_EQ(probed.error().message(), c.error);
    }
  }
  // Nothing exists at this path; a missing file gets its own message instead of a failed start.
  auto missing = probe_core_version(CoreKind::Mihomo, in.data / "bin/mihomo", *launcher);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "core error: mihomo binary not found");
}

// As root, a core in a folder any account may write could be anyone's file:
// it is refused before it runs, with the reason.
TEST(ProbeCoreVersion, AsRootRunsNoFileAnotherAccountCouldHavePut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  Install in;
  // The script creates this file as its first act, so its absence shows that the refusal came
  // before the start.
  const auto ran = in.data / "ran";
  auto exe = in.executable("sing-box", "#!/bin/sh\ntouch '" + ran.string() + "'\necho 'sing-box version 1.11.0'\n");
  fs::permissions(exe.parent_path(), fs::perms::all);
  auto launcher = platform::make_process_launcher();
  auto probed = probe_core_version(CoreKind::Singbox, exe, *launcher);
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().message().starts_with("core error: refused to run ")) << probed.error().message();
  EXPECT_FALSE(fs::exists(ran));

  // The same script passes once the folder is 0700 again, so it was the folder's mode that caused
  // the refusal.
  fs::permissions(exe.parent_path(), fs::perms::owner_all);
  EXPECT_TRUE(probe_core_version(CoreKind::Singbox, exe, *launcher)) << "root's own folder";
  EXPECT_TRUE(fs::exists(ran));
}

TEST(ProbeCoreVersion, StopsACoreThatNeverAnswers) {
  Install in;
  // The background sleep holds the pipes too: only the group stop ends it.
  auto exe = in.executable("xray", "#!/bin/sh\nsleep 30 &\nsleep 30\n");
  auto launcher = platform::make_process_launcher();
  const auto start = std::chrono::steady_clock::now();
  // The limit is 200 ms, and the script would run for 30 s. The 10 s bound leaves room for a slow
  // machine and still fails if the probe waits for either sleep.
  auto probed = probe_core_version(CoreKind::Xray, exe, *launcher, std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(probed);
  EXPECT_TRUE(probed.error().message().starts_with("core error: version exit signal: ")) << probed.error().message();
}

TEST(RemoveDownloadedCore, FallsBackToTheShippedCopy) {
  Install in;
  in.data.write("bin/sing-box", "downloaded");
  in.data.write("bin/version.txt", "v9.9.9");
  // Nothing is shipped yet, so removing the download would leave no core at all. The call refuses
  // and the file stays.
  auto refused = remove_downloaded_core(in.data.path(), in.resources.path(), CoreKind::Singbox);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "core error: no bundled sing-box in this installation");
  EXPECT_TRUE(fs::exists(in.data / "bin/sing-box"));

  in.executable("sing-box", "#!/bin/sh\n");
  // This marker and version.txt belong to the downloaded file. They have to go with it, or they
  // would be taken to describe the copy installed next.
  in.data.write("bin/sing-box.unverified", "v9.9.9");
  ASSERT_TRUE(remove_downloaded_core(in.data.path(), in.resources.path(), CoreKind::Singbox));
  EXPECT_FALSE(fs::exists(in.data / "bin/sing-box"));
  EXPECT_FALSE(fs::exists(in.data / "bin/version.txt"));
  EXPECT_FALSE(fs::exists(in.data / "bin/sing-box.unverified"));
  EXPECT_EQ(retired_core_path(CoreKind::Singbox, in.data / "bin/sing-box"), in.data / "bin/sing-box.previous");
}

TEST(CoreCompanions, CopyOnlyWhatIsMissingOrSayWhatIs) {
  Install in;
  auto missing = ensure_geodata_files(in.data.path(), in.resources.path());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "core error: geosite.dat / geoip.dat missing — geosite:/geoip: rules cannot load");

  in.data.write("bin/geosite.dat", "mine");
  in.ship("geosite.dat", "shipped");
  in.ship("geoip.dat", "shipped ip");
  ASSERT_TRUE(ensure_geodata_files(in.data.path(), in.resources.path()));
  EXPECT_EQ(in.data.read("bin/geosite.dat"), "mine");
  EXPECT_EQ(in.data.read("bin/geoip.dat"), "shipped ip");

  in.ship("mihomo-geodata/Country.mmdb", "mmdb");
  // GeoSite.dat is not shipped yet: the call fails, yet the file it did find is already copied.
  // Once the other ships, the next call succeeds.
  auto partial = ensure_mihomo_geodata(in.data.path(), in.resources.path());
  ASSERT_FALSE(partial);
  EXPECT_EQ(in.data.read("mihomo/Country.mmdb"), "mmdb");
  in.ship("mihomo-geodata/GeoSite.dat", "site");
  EXPECT_TRUE(ensure_mihomo_geodata(in.data.path(), in.resources.path()));

  testing::clear_app_log();
  // A missing library shows up as one log line. The log is cleared first so that the whole list
  // can be compared.
  ensure_cronet_library(in.data.path(), in.resources.path());
  EXPECT_EQ(testing::app_log_messages("core_assets"),
            (std::vector<std::string>{"libcronet.so not found: naive outbounds will fail to start on this core"}));
}

}  // namespace
}  // namespace brevanto::runtime
