#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/autostart.hpp"
#include "platform/url_scheme.hpp"
#include "support/temp_dir.hpp"

namespace brevanto::platform {
namespace {

TEST(QuoteExecArgument, EscapesForTheExecKeyAndThenForTheFile) {
  struct Case {
    std::string_view name, path, in_file;
  };
  const Case cases[] = {
      {"plain", "/opt/brevanto/brevanto", R"("/opt/brevanto/brevanto")"},
      {"blanks stay inside the quotes", "/home/a b/brevanto", R"("/home/a b/brevanto")"},
      {"double quote", "/x/a\"b", R"("/x/a\\"b")"},
      {"dollar and backtick", "/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"backslash", R"(/x/a\b)", R"("/x/a\\\\b")"},
      {"percent is not a field code", "/x/100%u", R"("/x/100%%u")"},
      {"semicolon and single quote need nothing", "/x/a;b'c", R"("/x/a;b'c")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = quote_exec_argument(c.path);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(*q, c.in_file);
  }
  EXPECT_FALSE(quote_exec_argument("/x/a\nb").has_value());
  EXPECT_FALSE(quote_exec_argument("/x/a\tb").has_value());
}

TEST(AutostartEntry, RunsTheQuotedExecutableWithoutArguments) {
  testing::TempDir dir;
  const auto entry = dir / "autostart" / "BrevantoProxy.desktop";
  ASSERT_TRUE(install_autostart_entry(entry, "/opt/my apps/brevanto").has_value());
  ASSERT_TRUE(install_autostart_entry(entry, "/opt/my apps/brevanto").has_value());  // twice is fine
  const auto text = testing::read_file(entry);
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/brevanto\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  remove_autostart_entry(entry);
  EXPECT_FALSE(std::filesystem::exists(entry));
  remove_autostart_entry(entry);  // removing a missing entry is done
}

TEST(WithSchemeDefaults, SetsOurSchemesAndKeepsEveryOtherLine) {
  const std::string_view schemes[] = {"clash", "sing-box"};
  struct Case {
    std::string_view name, before, after;
  };
  const Case cases[] = {
      {"empty file", "",
       "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop\n"
       "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n"},
      {"another program's handler is kept; a scheme without one gets ours",
       "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/clash=other.desktop\ntext/html=firefox.desktop\n\n[Removed Associations]\n",
       "[Added Associations]\ntext/plain=gedit.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/clash=other.desktop\ntext/html=firefox.desktop\n"
       "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n\n[Removed Associations]\n"},
      {"every scheme handled elsewhere: the text stays byte for byte",
       "[Default Applications]\nx-scheme-handler/clash=a.desktop;b.desktop;\nx-scheme-handler/sing-box = c.desktop",
       "[Default Applications]\nx-scheme-handler/clash=a.desktop;b.desktop;\nx-scheme-handler/sing-box = c.desktop"},
      {"an empty value names no handler", "[Default Applications]\nx-scheme-handler/clash=\n",
       "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop\n"
       "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n"},
      {"a handler in another group does not count", "[Added Associations]\nx-scheme-handler/clash=other.desktop\n",
       "[Added Associations]\nx-scheme-handler/clash=other.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/clash=com.brevanto.proxy.desktop\n"
       "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n"},
      {"group added after other content", "[Added Associations]\na=b.desktop\n",
       "[Added Associations]\na=b.desktop\n\n[Default Applications]\n"
       "x-scheme-handler/clash=com.brevanto.proxy.desktop\n"
       "x-scheme-handler/sing-box=com.brevanto.proxy.desktop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto once = with_scheme_defaults(c.before, schemes);
    EXPECT_EQ(once, c.after);
    EXPECT_EQ(with_scheme_defaults(once, schemes), once);  // registering again changes nothing
  }
}

TEST(RegisterUrlSchemes, WritesTheHandlerAndEditsALinkedDefaultsFileInPlace) {
  testing::TempDir dir;
  const auto real = dir.write("dotfiles/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop\n");
  std::filesystem::create_directories(dir / "config");
  std::filesystem::create_symlink(real, dir / "config" / "mimeapps.list");
  const std::string_view schemes[] = {"clash", "sing-box", "singbox"};

  ASSERT_TRUE(register_url_schemes({dir / "applications", dir / "config" / "mimeapps.list"}, "/opt/b rev/brevanto",
                                   schemes)
                  .has_value());
  const auto handler = testing::read_file(dir / "applications" / "com.brevanto.proxy.desktop");
  EXPECT_NE(handler.find("\nExec=\"/opt/b rev/brevanto\" %u\n"), std::string::npos) << handler;
  EXPECT_NE(handler.find("MimeType=x-scheme-handler/clash;x-scheme-handler/sing-box;x-scheme-handler/singbox;"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "config" / "mimeapps.list"));
  const auto defaults = testing::read_file(real);
  EXPECT_NE(defaults.find("text/html=firefox.desktop"), std::string::npos);
  EXPECT_NE(defaults.find("x-scheme-handler/singbox=com.brevanto.proxy.desktop"), std::string::npos);
}

// Every start registers again: only a file that differs in text or mode is
// written (a rewrite is a new file renamed into place, so a new inode).
TEST(WriteDesktopFile, RewritesOnlyAFileThatDiffers) {
  using std::filesystem::perms;
  struct Case {
    const char* name;
    const char* before;
    perms mode;
    bool rewritten;
  };
  const Case cases[] = {
      {"same text and mode", "[Desktop Entry]\nName=B\n", perms(0644), false},
      {"other text", "[Desktop Entry]\nName=A\n", perms(0644), true},
      {"longer text", "[Desktop Entry]\nName=B\nX=1\n", perms(0644), true},
      {"other mode", "[Desktop Entry]\nName=B\n", perms(0600), true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.write("applications/b.desktop", c.before);
    std::filesystem::permissions(file, c.mode);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(write_desktop_file(file, "[Desktop Entry]\nName=B\n").has_value()) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten) << c.name;
    EXPECT_EQ(testing::read_file(file), "[Desktop Entry]\nName=B\n") << c.name;
    EXPECT_EQ(after.st_mode & 0777, 0644u) << c.name;
  }
}

// An installed copy (its prefix holds our desktop entry) writes no user-level
// entry, and a handler the user chose stays.
TEST(RegisterUrlSchemes, InstalledCopyWritesNoUserEntryAndKeepsAnotherHandler) {
  testing::TempDir dir;
  dir.write("usr/share/applications/com.brevanto.proxy.desktop", "[Desktop Entry]\n");
  dir.write("usr/bin/brevanto", "");
  EXPECT_TRUE(runs_installed(dir / "usr" / "bin" / "brevanto"));
  EXPECT_FALSE(runs_installed(dir / "build" / "src" / "brevanto"));

  const std::string before = "[Default Applications]\nx-scheme-handler/clash=other-client.desktop\n";
  dir.write("config/mimeapps.list", before);
  const std::string_view schemes[] = {"clash", "singbox"};
  SchemeRegistration where{dir / "applications", dir / "config" / "mimeapps.list", false};
  ASSERT_TRUE(register_url_schemes(where, dir / "usr" / "bin" / "brevanto", schemes).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "applications" / "com.brevanto.proxy.desktop"));
  EXPECT_EQ(testing::read_file(dir / "config" / "mimeapps.list"),
            before + "x-scheme-handler/singbox=com.brevanto.proxy.desktop\n");
}

TEST(RegisterUrlSchemes, LeavesADefaultsFileItCannotReadAlone) {
  testing::TempDir dir;
  std::filesystem::create_directories(dir / "mimeapps.list");  // a folder in the file's place
  const std::string_view schemes[] = {"clash"};
  auto r = register_url_schemes({dir / "applications", dir / "mimeapps.list"}, "/opt/brevanto", schemes);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mimeapps.list"));
}

}  // namespace
}  // namespace brevanto::platform
