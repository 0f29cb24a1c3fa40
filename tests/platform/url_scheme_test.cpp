#include "platform/url_scheme.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/mime_handlers.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

constexpr std::string_view k_clash = "x-scheme-handler/clash";
const std::string_view k_schemes[] = {"clash", "sing-box", "singbox"};

// A home, a system and the installed program in one folder:
// home/.config, etc/xdg, home/.local/share, usr/local/share and usr/share.
struct Desk {
  testing::TempDir root;
  MimeLookupDirs dirs{root / "home/.config",
                      {root / "etc/xdg"},
                      root / "home/.local/share",
                      {root / "usr/local/share", root / "usr/share"},
                      {}};

  // An executable file (the judges look for the program an entry starts).
  std::filesystem::path program(std::string_view relative) const {
    auto p = root.write(relative, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms(0755));
    return p;
  }
  // An installed copy under `prefix`, with the entry the package ships.
  std::filesystem::path install(std::string_view prefix) const {
    const std::string p(prefix);
    root.write(p + "/share/applications/com.brevanto.proxy.desktop",
               "[Desktop Entry]\nType=Application\nName=Brevanto\nComment=A proxy client\nExec=brevanto %u\n"
               "Icon=com.brevanto.proxy\nMimeType=x-scheme-handler/clash;x-scheme-handler/sing-box;"
               "x-scheme-handler/singbox;\n[Desktop Action x]\nExec=brevanto --x\n");
    root.write(p + "/share/icons/hicolor/scalable/apps/com.brevanto.proxy.svg", "<svg/>");
    return program(p + "/bin/brevanto");
  }
  std::string user_defaults() const {
    std::error_code ec;
    return std::filesystem::exists(dirs.config_home / "mimeapps.list", ec)
               ? testing::read_file(dirs.config_home / "mimeapps.list")
               : std::string();
  }
  std::filesystem::path user_entry(std::string_view id) const { return dirs.data_home / "applications" / id; }

  // What an independent lookup answers: xdg-utils' `xdg-mime query default`,
  // or GLib's `gio mime` (the default, the registered and the recommended
  // programs), run with these folders only; nothing when the tool is missing.
  std::optional<std::string> judge(std::string_view tool, std::string_view bin_path = "/usr/bin:/bin") const {
    const std::string probe = tool == "xdg-mime" ? "/usr/bin/xdg-mime" : "/usr/bin/gio";
    if (::access(probe.c_str(), X_OK) != 0) return std::nullopt;
    std::string cmd = "env -i HOME=" + (root / "home").string() + " PATH=" + std::string(bin_path) +
                      " XDG_CONFIG_HOME=" + dirs.config_home.string() +
                      " XDG_CONFIG_DIRS=" + dirs.config_dirs[0].string() + " XDG_DATA_HOME=" + dirs.data_home.string() +
                      " XDG_DATA_DIRS=" + dirs.data_dirs[0].string() + ":" + dirs.data_dirs[1].string();
    if (!dirs.desktops.empty()) cmd += " XDG_CURRENT_DESKTOP=" + dirs.desktops[0];
    cmd += tool == "xdg-mime" ? " xdg-mime query default " : " gio mime ";
    cmd += std::string(k_clash) + " 2>/dev/null";
    std::string out;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, f)) out += buf;
      ::pclose(f);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Another program's handler in any place of the lookup keeps the links with
// that program: the lookup answers the same after our registration, for our
// reading of it and for xdg-utils' and GLib's.
TEST(RegisterUrlSchemes, AnotherProgramsHandlerAnywhereInTheLookupStays) {
  struct Case {
    std::string_view name;
    std::string_view file;           // relative to the root
    std::string text;                // its content
    std::string_view desktop = "";   // XDG_CURRENT_DESKTOP, lower case
    bool xdg_utils_reads_it = true;  // xdg-mime reads no added associations
    bool after_the_cache = false;    // the folder's mimeinfo.cache, older, does not list it
  };
  const std::string other = "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\n";
  const std::string_view clash[] = {"clash"};
  const Case cases[] = {
      {"the user's mimeapps.list", "home/.config/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n"},
      {"the user's desktop-specific list", "home/.config/gnome-mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n", "gnome"},
      {"the administrator's mimeapps.list", "etc/xdg/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n"},
      {"the administrator's desktop-specific list", "etc/xdg/gnome-mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n", "gnome"},
      {"the user's applications folder", "home/.local/share/applications/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n"},
      {"a system applications folder", "usr/local/share/applications/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n"},
      {"an added association", "etc/xdg/mimeapps.list", "[Added Associations]\nx-scheme-handler/clash=other.desktop;\n",
       "", false},
      {"defaults.list", "usr/share/applications/defaults.list",
       "[Default Applications]\nx-scheme-handler/clash=other.desktop\n"},
      {"mimeinfo.cache", "usr/share/applications/mimeinfo.cache",
       "[MIME Cache]\nx-scheme-handler/clash=other.desktop;\n"},
      {"another program's entry in a system folder", "usr/local/share/applications/other.desktop",
       other + "MimeType=x-scheme-handler/clash;\n"},
      {"another program's entry in the user's folder", "home/.local/share/applications/other.desktop",
       other + "MimeType=text/plain;x-scheme-handler/clash;\n"},
      {"an entry added after the folder's cache was made", "usr/local/share/applications/other.desktop",
       other + "MimeType=x-scheme-handler/clash;\n", "", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    if (!c.desktop.empty()) desk.dirs.desktops = {std::string(c.desktop)};
    desk.program("usr/bin/other");
    desk.root.write("usr/local/share/applications/other.desktop", other);
    if (c.after_the_cache) {
      const auto cache = desk.root.write("usr/local/share/applications/mimeinfo.cache", "[MIME Cache]\n");
      std::filesystem::last_write_time(cache, std::filesystem::last_write_time(cache) - std::chrono::minutes(5));
    }
    desk.root.write(c.file, c.text);
    const auto exe = desk.install("usr");
    const auto before = mime_handlers(desk.dirs, k_clash);
    const auto defaults_before = desk.user_defaults();
    const auto xdg_before = desk.judge("xdg-mime", (desk.root / "usr/bin").string() + ":/usr/bin:/bin");
    const auto gio_before = desk.judge("gio", (desk.root / "usr/bin").string() + ":/usr/bin:/bin");

    ASSERT_TRUE(register_url_schemes(desk.dirs, exe, clash).has_value());
    const auto after = mime_handlers(desk.dirs, k_clash);
    EXPECT_EQ(after.default_app, before.default_app);
    EXPECT_EQ(after.associated, before.associated);
    EXPECT_NE(before.default_app.value_or(before.associated.at(0)), "com.brevanto.proxy.desktop");
    EXPECT_EQ(desk.user_defaults().find("x-scheme-handler/clash=com.brevanto"), std::string::npos)
        << desk.user_defaults();
    if (!defaults_before.empty()) EXPECT_EQ(desk.user_defaults(), defaults_before);
    EXPECT_EQ(desk.judge("xdg-mime", (desk.root / "usr/bin").string() + ":/usr/bin:/bin"), xdg_before);
    EXPECT_EQ(desk.judge("gio", (desk.root / "usr/bin").string() + ":/usr/bin:/bin"), gio_before);
    if (xdg_before && c.xdg_utils_reads_it) EXPECT_EQ(*xdg_before, "other.desktop");
  }
}

// Where nothing else handles a scheme, or a default names a program that is
// not installed, or the handler is already ours, the scheme is ours.
TEST(RegisterUrlSchemes, ClaimsASchemeThatNoOtherProgramHandles) {
  struct Case {
    std::string_view name, file, text;
  };
  const Case cases[] = {
      {"nothing set", "", ""},
      {"a default naming a program that is gone", "etc/xdg/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=gone.desktop\n"},
      {"a cache naming a program that is gone", "usr/share/applications/mimeinfo.cache",
       "[MIME Cache]\nx-scheme-handler/clash=gone.desktop;\n"},
      {"the administrator chose ours", "etc/xdg/mimeapps.list",
       "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop\n"},
      {"a hidden entry of another program", "home/.local/share/applications/other.desktop",
       "[Desktop Entry]\nHidden=true\nMimeType=x-scheme-handler/clash;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    if (!c.file.empty()) desk.root.write(c.file, c.text);
    const auto exe = desk.install("usr");
    ASSERT_TRUE(register_url_schemes(desk.dirs, exe, k_schemes).has_value());
    EXPECT_EQ(desk.user_defaults(),
              "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop\n"
              "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n"
              "x-scheme-handler/singbox=com.brevanto.proxy.desktop\n");
    EXPECT_EQ(mime_handlers(desk.dirs, k_clash).default_app, "com.brevanto.proxy.desktop");
    if (auto j = desk.judge("xdg-mime", (desk.root / "usr/bin").string() + ":/usr/bin:/bin")) {
      EXPECT_EQ(*j, "com.brevanto.proxy.desktop");
    }
  }
}

// `make run`, then the package: the build folder's entry has a name of its
// own, the installed copy drops it and takes the links, and the menu shows
// the installed entry. A leftover of an earlier version under the installed
// entry's name, starting a build folder's program that is gone, goes too.
TEST(RegisterUrlSchemes, ABuildFolderRunNeverHidesTheInstalledEntry) {
  Desk desk;
  const auto build = desk.program("checkout/build/src/brevanto");
  ASSERT_TRUE(register_url_schemes(desk.dirs, build, k_schemes).has_value());
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_handler_desktop_file)));
  const auto build_entry = testing::read_file(desk.user_entry(k_build_desktop_file));
  EXPECT_NE(build_entry.find("NoDisplay=true\n"), std::string::npos);
  EXPECT_NE(build_entry.find("\nTryExec=" + build.string() + "\n"), std::string::npos) << build_entry;
  EXPECT_EQ(mime_handlers(desk.dirs, k_clash).default_app, k_build_desktop_file);
  // An earlier version's entry, for a checkout since removed.
  desk.root.write("home/.local/share/applications/com.brevanto.proxy.desktop",
                  "[Desktop Entry]\nType=Application\nName=Brevanto\nExec=\"" + (desk.root / "gone/brevanto").string() +
                      "\" %u\nNoDisplay=true\nMimeType=x-scheme-handler/clash;\n");

  // Meanwhile another program came for sing-box:// links.
  desk.program("usr/bin/other");
  desk.root.write(
      "usr/share/applications/other.desktop",
      "[Desktop Entry]\nType=Application\nName=Other\nExec=other %u\nMimeType=x-scheme-handler/sing-box;\n");

  const auto installed = desk.install("usr");
  ASSERT_TRUE(register_url_schemes(desk.dirs, installed, k_schemes).has_value());
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_handler_desktop_file)));
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_build_desktop_file)));
  EXPECT_EQ(find_desktop_file(desk.dirs, k_handler_desktop_file),
            desk.root / "usr/share/applications/com.brevanto.proxy.desktop");
  // The build entry's default for sing-box:// named a file now gone: it goes, and the other program keeps the links.
  EXPECT_EQ(desk.user_defaults(),
            "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop;\n"
            "x-scheme-handler/singbox=com.brevanto.proxy.desktop;\n");
  EXPECT_EQ(mime_handlers(desk.dirs, "x-scheme-handler/sing-box").default_app, std::nullopt);
  if (auto j = desk.judge("xdg-mime", (desk.root / "usr/bin").string() + ":/usr/bin:/bin")) {
    EXPECT_EQ(*j, "com.brevanto.proxy.desktop");
  }

  // The build folder's next run writes no entry of its own: the installed one serves.
  ASSERT_TRUE(register_url_schemes(desk.dirs, build, k_schemes).has_value());
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_build_desktop_file)));
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_handler_desktop_file)));
  EXPECT_EQ(mime_handlers(desk.dirs, k_clash).default_app, k_handler_desktop_file);
}

// A user entry the program wrote: kept when it starts this copy, removed when
// it starts another program. One the user made stays, for a build folder's
// run too, which then writes no entry of its own.
TEST(RegisterUrlSchemes, AnInstalledCopyKeepsOnlyAUserEntryThatStartsItselfOrTheUserMade) {
  struct Case {
    std::string_view name;
    bool starts_itself, written_here, kept;
  };
  const Case cases[] = {
      {"ours, starting this copy", true, true, true},
      {"ours, starting another copy", false, true, false},
      {"the user's, starting another copy", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Desk desk;
    const auto exe = desk.install("usr");
    const auto other = desk.install("opt/old");
    const auto entry =
        desk.root.write("home/.local/share/applications/com.brevanto.proxy.desktop",
                        "[Desktop Entry]\nName=Brevanto\nExec=\"" + (c.starts_itself ? exe : other).string() +
                            "\" %u\n" + (c.written_here ? "X-Brevanto-Written=true\n" : ""));
    ASSERT_TRUE(register_url_schemes(desk.dirs, exe, k_schemes).has_value());
    EXPECT_EQ(std::filesystem::exists(entry), c.kept);
    if (c.written_here) continue;
    ASSERT_TRUE(register_url_schemes(desk.dirs, desk.program("src/build/brevanto"), k_schemes).has_value());
    EXPECT_TRUE(std::filesystem::exists(entry));
    EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_build_desktop_file)));
  }
}

// `make install PREFIX=/opt/…`: the desktop reads no folder of that prefix,
// so the menu entry and the links come from a user-level copy of the
// installed entry naming the program and its icon by path.
TEST(RegisterUrlSchemes, APrefixOutsideTheDataFoldersGetsAUserEntry) {
  Desk desk;
  const auto exe = desk.install("opt/brevanto");
  ASSERT_TRUE(register_url_schemes(desk.dirs, exe, k_schemes).has_value());
  const auto entry = testing::read_file(desk.user_entry(k_handler_desktop_file));
  EXPECT_EQ(entry, "[Desktop Entry]\nType=Application\nName=Brevanto\nComment=A proxy client\nExec=\"" + exe.string() +
                       "\" %u\nTryExec=" + exe.string() + "\nX-Brevanto-Written=true\nIcon=" +
                       (desk.root / "opt/brevanto/share/icons/hicolor/scalable/apps/com.brevanto.proxy.svg").string() +
                       "\nMimeType=x-scheme-handler/clash;x-scheme-handler/sing-box;x-scheme-handler/singbox;\n"
                       "[Desktop Action x]\nExec=brevanto --x\n");
  EXPECT_EQ(mime_handlers(desk.dirs, k_clash).default_app, k_handler_desktop_file);
  if (auto j = desk.judge("xdg-mime")) EXPECT_EQ(*j, "com.brevanto.proxy.desktop");

  // A build folder's run afterwards leaves that entry alone: it starts an installed copy.
  ASSERT_TRUE(register_url_schemes(desk.dirs, desk.program("src/build/brevanto"), k_schemes).has_value());
  EXPECT_EQ(testing::read_file(desk.user_entry(k_handler_desktop_file)), entry);
  EXPECT_FALSE(std::filesystem::exists(desk.user_entry(k_build_desktop_file)));
}

// A build folder's run: its entry opens the executable with the link, and a
// mimeapps.list kept as a link (managed dotfiles) is edited where it points.
TEST(RegisterUrlSchemes, WritesTheBuildEntryAndEditsALinkedDefaultsFileInPlace) {
  Desk desk;
  const auto real = desk.root.write("dotfiles/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  std::filesystem::create_directories(desk.dirs.config_home);
  std::filesystem::create_symlink(real, desk.dirs.config_home / "mimeapps.list");
  const auto exe = desk.program("b rev/brevanto");

  ASSERT_TRUE(register_url_schemes(desk.dirs, exe, k_schemes).has_value());
  const auto handler = testing::read_file(desk.user_entry(k_build_desktop_file));
  EXPECT_NE(handler.find("\nExec=\"" + exe.string() + "\" %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/clash;x-scheme-handler/sing-box;x-scheme-handler/singbox;"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(desk.dirs.config_home / "mimeapps.list"));
  const auto defaults = testing::read_file(real);
  EXPECT_NE(defaults.find("text/html=firefox.desktop"), std::string::npos);
  EXPECT_NE(defaults.find("x-scheme-handler/singbox=com.brevanto.proxy.build.desktop"), std::string::npos);
}

TEST(RegisterUrlSchemes, LeavesADefaultsFileItCannotReadAlone) {
  Desk desk;
  std::filesystem::create_directories(desk.dirs.config_home / "mimeapps.list");  // a folder in the file's place
  auto r = register_url_schemes(desk.dirs, desk.install("usr"), k_schemes);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(desk.dirs.config_home / "mimeapps.list"));
}

// The lookup's folders from the environment: relative entries are ignored,
// the desktops' names are lower case, and unset lists have their defaults.
TEST(UserMimeLookupDirs, ReadsTheEnvironmentAsTheRulesSay) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* n :
       {"XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
    const char* v = std::getenv(n);
    saved.push_back({n, v ? std::optional<std::string>(v) : std::nullopt});
  }
  ::setenv("XDG_CURRENT_DESKTOP", "ubuntu:GNOME", 1);
  ::setenv("XDG_DATA_DIRS", "/a:relative::/b/", 1);
  ::unsetenv("XDG_CONFIG_DIRS");
  ::setenv("XDG_CONFIG_HOME", "/home/u/.config", 1);
  ::setenv("XDG_DATA_HOME", "/home/u/.local/share", 1);
  const auto dirs = user_mime_lookup_dirs();
  for (const auto& s : saved) s.value ? ::setenv(s.name, s.value->c_str(), 1) : ::unsetenv(s.name);
  ASSERT_TRUE(dirs.has_value());
  EXPECT_EQ(dirs->desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
  EXPECT_EQ(dirs->data_dirs, (std::vector<std::filesystem::path>{"/a", "/b/"}));
  EXPECT_EQ(dirs->config_dirs, (std::vector<std::filesystem::path>{"/etc/xdg"}));
  EXPECT_EQ(dirs->config_home, "/home/u/.config");
  EXPECT_EQ(application_dirs(*dirs), (std::vector<std::filesystem::path>{"/home/u/.local/share/applications",
                                                                         "/a/applications", "/b/applications"}));
}

}  // namespace
}  // namespace brevanto::platform
