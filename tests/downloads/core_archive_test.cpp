/*
 * Installs cores from archives built in memory into temporary data folders and checks what ends up
 * on disk. Each test names a release, builds an archive and passes both through one helper that
 * runs the real install with the real version probe. The cores are shell scripts that print a
 * version line, so unpacking, running and version comparison all take part. Successful installs
 * are checked for path, mode and version. Failed ones must give the expected error and leave the
 * earlier core in place.
 */
#include "downloads/core_archive.hpp"

#include "downloads/core_download.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "runtime/core_locator.hpp"
#include "support/temp_dir.hpp"
#include "support/test_archives.hpp"

namespace brevanto::downloads {
namespace {

namespace fs = std::filesystem;
using testing::ArchiveFormat;
using testing::ArchiveItem;
using testing::build_archive;
using testing::padded;
using testing::version_script;
using Type = ArchiveItem::Type;

// Fills in what these installs depend on. The asset name matters most: its ending selects how the
// archive is read, and the staging path is worked out from it.
CoreRelease release_named(CoreKind kind, std::string version, std::string asset) {
  CoreRelease r;
  r.kind = std::string(core_kind_text(kind));
  r.version = std::move(version);
  r.asset_name = std::move(asset);
  r.platform = "linux-amd64";
  return r;
}

// Installs the archive with the real version probe, which runs the script
// taken out of it; no staging folder may stay behind.
std::expected<CoreDownloadResult, AppError> install(const fs::path& data, CoreKind kind, const CoreRelease& release,
                                                    const std::string& archive, const ExtractOptions& options = {}) {
  auto result = install_downloaded_core(kind, data, release, archive, default_core_version_probe(), options);
  // An EXPECT and not an ASSERT, so the result still reaches the caller. It runs after successes
  // and failures alike, which makes cleanup part of every install in these tests.
  EXPECT_FALSE(fs::exists(core_install_paths(data, kind, release.asset_name).staging));
  return result;
}

// Each row is a different way of finding the core inside an archive, started from an empty data
// folder.
TEST(CoreArchive, InstallsTheExecutableOfEachArchiveKind) {
  struct Case {
    std::string_view name;
    CoreKind kind;
    ArchiveFormat format;
    std::string asset;
    std::vector<ArchiveItem> items;
    std::string version;
  };
  const std::string singbox = padded(version_script("sing-box version 1.12.0"));
  const std::string xray = padded(version_script("Xray 25.1.1 (Xray, Penetrates Everything.)"));
  const std::string mihomo = padded(version_script("Mihomo Meta v1.19.2 linux amd64"));
  // The decoy scripts exit with 3, so choosing the wrong entry would fail the version probe
  // instead of passing unnoticed. The choice depends on the format: with two equal matches a tar
  // takes the first and a zip the later one, and in a zip an exact name wins over a platform-named
  // entry that follows it. A plain gz holds a single file, so its inner name does not matter.
  const Case cases[] = {
      {"tar.gz in a folder",
       CoreKind::Singbox,
       ArchiveFormat::TarGz,
       "sing-box-1.12.0-linux-amd64.tar.gz",
       {{"sing-box-1.12.0-linux-amd64", "", Type::Dir},
        {"sing-box-1.12.0-linux-amd64/LICENSE", "license"},
        {"sing-box-1.12.0-linux-amd64/sing-box", singbox}},
       "v1.12.0"},
      {".tgz is tar too; the first match wins",
       CoreKind::Singbox,
       ArchiveFormat::TarGz,
       "core.tgz",
       {{"a/sing-box", singbox}, {"b/sing-box", "#!/bin/sh\nexit 3\n"}},
       "v1.12.0"},
      {"zip: the later of two equal matches",
       CoreKind::Xray,
       ArchiveFormat::Zip,
       "Xray-linux-64.zip",
       {{"xray", "#!/bin/sh\nexit 3\n"}, {"nested/xray", xray}},
       "v25.1.1"},
      {"zip: mihomo's exact name beats a platform-named one",
       CoreKind::Mihomo,
       ArchiveFormat::Zip,
       "m.zip",
       {{"mihomo", mihomo}, {"mihomo-linux-amd64", "#!/bin/sh\nexit 3\n"}},
       "v1.19.2"},
      {"one gzip-compressed file",
       CoreKind::Mihomo,
       ArchiveFormat::Gz,
       "mihomo-linux-amd64-compatible-v1.19.2.gz",
       {{"data", mihomo}},
       "v1.19.2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    auto result =
        install(data.path(), c.kind, release_named(c.kind, c.version, c.asset), build_archive(c.format, c.items));
    ASSERT_TRUE(result) << result.error().message();
    // Whatever the entry was called or however deep it lay, the core is installed in bin under the
    // fixed executable name of its kind.
    const auto exe = data.path() / "bin" / std::string(core_kind_texts(c.kind).executable);
    EXPECT_EQ(result->path, exe.string());
    EXPECT_EQ(result->version, c.version);
    struct stat st {};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions, which must be exactly 0755 for
    // the core to be run by everyone and written by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0755);
    EXPECT_EQ(runtime::installed_core_version(data.path(), std::nullopt, c.kind), c.version);
    // No core was there before, so no retired copy may exist either.
    EXPECT_FALSE(fs::exists(runtime::retired_core_path(c.kind, exe)));
  }
}

// Entries that would land outside `bin`, or links standing in for the core,
// refuse the whole archive: nothing is written and the old core stays.
TEST(CoreArchive, RefusesEntriesThatEscapeOrLink) {
  // The script is a working core of the requested version, so these refusals come from the entry's
  // path or type and not from a failed version check.
  const std::string script = padded(version_script("sing-box version 1.12.0"));
  struct Case {
    std::string_view name;
    ArchiveFormat format;
    std::vector<ArchiveItem> items;
  };
  // The third row also holds a good core under a plain name, which shows that one bad entry is
  // enough to refuse the archive. The hard link points to a file inside the same archive and is
  // refused all the same.
  const Case cases[] = {
      {"absolute path", ArchiveFormat::TarGz, {{"/tmp/evil/sing-box", script}}},
      {"climbs out with ..", ArchiveFormat::TarGz, {{"../../sing-box", script}}},
      {"a harmless-looking entry climbs out",
       ArchiveFormat::TarGz,
       {{"x/../../../etc/cron.d/job", "x"}, {"sing-box", script}}},
      {"symbolic link as the core", ArchiveFormat::TarGz, {{"sing-box", "/bin/sh", Type::Symlink}}},
      {"hard link as the core", ArchiveFormat::TarGz, {{"other", script}, {"sing-box", "other", Type::Hardlink}}},
      {"zip entry climbing out", ArchiveFormat::Zip, {{"../sing-box", script}}},
      {"zip symbolic link", ArchiveFormat::Zip, {{"sing-box", "/bin/sh", Type::Symlink}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const auto installed = data.write("bin/sing-box", "old core");
    const auto asset = c.format == ArchiveFormat::Zip ? "core.zip" : "core.tar.gz";
    auto result = install(data.path(), CoreKind::Singbox, release_named(CoreKind::Singbox, "v1.12.0", asset),
                          build_archive(c.format, c.items));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message().starts_with("core error: unsafe archive entry: ")) << result.error().message();
    EXPECT_EQ(testing::read_file(installed), "old core");
    // The tmp folder must not exist at all after a refusal, not even empty.
    EXPECT_FALSE(fs::exists(data.path() / "tmp"));
  }
}

// Covers archives that fail later or for other reasons: wrong version, no core, unknown format, or
// a core that cannot report its version. Both the old core and the recorded version must survive.
TEST(CoreArchive, FailuresLeaveTheInstalledCoreAsItWas) {
  const std::string v121 = padded(version_script("sing-box version 1.12.1"));
  struct Case {
    std::string_view name;
    std::string asset;
    std::string archive;
    std::string error;
  };
  // The release asks for v1.12.0 while the script answers 1.12.1, so the core runs but is not
  // accepted. In the last row the script's error output, including its newline, becomes part of
  // the message.
  const Case cases[] = {
      {"another version inside", "s.tar.gz", build_archive(ArchiveFormat::TarGz, {{"sing-box", v121}}),
       "core error: downloaded core version mismatch: expected v1.12.0, got v1.12.1"},
      {"no core inside a tar", "s.tar.gz", build_archive(ArchiveFormat::TarGz, {{"README", "x"}}),
       "core error: sing-box binary not found inside tar.gz"},
      {"no core inside a zip", "s.zip", build_archive(ArchiveFormat::Zip, {{"README", "x"}}),
       "core error: sing-box binary not found inside zip"},
      {"an archive kind we do not read", "s.7z", "7z", "core error: unsupported archive: s.7z"},
      {"a core that does not answer its version", "s.tar.gz",
       build_archive(ArchiveFormat::TarGz, {{"sing-box", "#!/bin/sh\necho broken >&2\nexit 1\n"}}),
       "core error: version exit exit status: 1: broken\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    const auto installed = data.write("bin/sing-box", "old core");
    // Recorded as v1.11.0, a version no row installs, so an early update of this file would be
    // noticed.
    data.write("bin/version.txt", "v1.11.0");
    auto result =
        install(data.path(), CoreKind::Singbox, release_named(CoreKind::Singbox, "v1.12.0", c.asset), c.archive);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.error);
    EXPECT_EQ(testing::read_file(installed), "old core");
    EXPECT_EQ(data.read("bin/version.txt"), "v1.11.0");
  }
}

// The old and new geoip.dat are both 5 bytes with different content, so an overwrite would show.
// The new geosite.dat has 13 bytes against 5 and must be replaced. Size is the only thing that
// separates the two cases.
TEST(CoreArchive, ReplacesTheOldCoreAndUpdatesZipCompanionsOfAnotherSize) {
  testing::TempDir data;
  data.write("bin/xray", "old core");
  const auto same = data.write("bin/geoip.dat", "12345");
  const auto other = data.write("bin/geosite.dat", "short");
  const auto archive = build_archive(ArchiveFormat::Zip, {{"xray", padded(version_script("Xray 25.1.1 (Xray)"))},
                                                          {"geoip.dat", "abcde"},
                                                          {"geosite.dat", "a longer list"}});
  // The release version has no leading v here, and the install must still accept a core that
  // answers 25.1.1.
  auto result =
      install(data.path(), CoreKind::Xray, release_named(CoreKind::Xray, "25.1.1", "Xray-linux-64.zip"), archive);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(testing::read_file(same), "12345");  // same size: left alone
  EXPECT_EQ(testing::read_file(other), "a longer list");
  EXPECT_NE(testing::read_file(data.path() / "bin" / "xray"), "old core");
  // The replaced core must not stay behind under its .previous name once the install has
  // succeeded.
  EXPECT_FALSE(fs::exists(data.path() / "bin" / "xray.previous"));
}

// The bound counts what is written, not what headers declare: a single
// gzip-compressed file declares no size, and two entries that each fit may
// not fit together.
TEST(CoreArchive, StopsWritingAtTheBoundOfOneInstall) {
  const std::string core = padded(version_script("Xray 25.1.1 (Xray)"), 6000);
  struct Case {
    std::string_view name;
    CoreKind kind;
    ArchiveFormat format;
    std::string asset;
    std::vector<ArchiveItem> items;
  };
  // In the first row 4000 extra bytes push a single file over the bound. In the second the
  // companion has 6000 bytes, which fits under 10000 alone, so the refusal has to come from a
  // total kept across entries.
  const Case cases[] = {
      {"one file past the bound", CoreKind::Xray, ArchiveFormat::Gz, "xray.gz", {{"data", core + std::string(4000, '#')}}},
      {"a core and a companion that each fit",
       CoreKind::Xray,
       ArchiveFormat::Zip,
       "Xray-linux-64.zip",
       {{"xray", core}, {"geoip.dat", std::string(6000, 'i')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data;
    data.write("bin/xray", "old core");
    data.write("bin/geoip.dat", "old ip");
    // The limit is lowered to 10000 bytes so that small archives can reach it.
    auto result = install(data.path(), c.kind, release_named(c.kind, "v25.1.1", c.asset),
                          build_archive(c.format, c.items), ExtractOptions{.unpack_limit = 10'000});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "core error: core archive unpacks to more than 10000 bytes");
    // Both files are checked because the bound may be hit after one entry has been unpacked;
    // nothing from a partly unpacked archive may reach bin.
    EXPECT_EQ(data.read("bin/xray"), "old core");
    EXPECT_EQ(data.read("bin/geoip.dat"), "old ip");
  }
}

}  // namespace
}  // namespace brevanto::downloads
