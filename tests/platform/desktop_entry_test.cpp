/*
 * Tests the text and files that tie the program into a Linux desktop: the quoted Exec argument,
 * the autostart entry, the default handlers for URL schemes and the writing of .desktop files. The
 * scheme functions take the text of a defaults file and return the new text, so they are checked
 * without touching the disk. A rule shared by much of this code is that doing the same thing twice
 * is harmless: a second install, registration or removal changes nothing or succeeds quietly.
 */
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
  // Two layers of escaping apply. A quote in the path first gets a backslash for the Exec key, and
  // that backslash is then doubled for the file, so a"b ends up with two backslashes before the
  // quote. A backslash is doubled by each layer and comes out as four. A percent sign is doubled
  // so that %u is not replaced by a URL at launch.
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
  // A line break or a tab in the path gives no value at all rather than an escaped one.
  EXPECT_FALSE(quote_exec_argument("/x/a\nb").has_value());
  EXPECT_FALSE(quote_exec_argument("/x/a\tb").has_value());
}

TEST(AutostartEntry, RunsTheQuotedExecutableWithoutArguments) {
  testing::TempDir dir;
  const auto entry = dir / "autostart" / "BrevantoProxy.desktop";
  ASSERT_TRUE(install_autostart_entry(entry, "/opt/my apps/brevanto").has_value());
  ASSERT_TRUE(install_autostart_entry(entry, "/opt/my apps/brevanto").has_value());  // twice is fine
  const auto text = testing::read_file(entry);
  // The newline straight after the closing quote shows that no argument follows. TryExec below
  // names a file, not a command line, so its path stands there without quotes.
  EXPECT_NE(text.find("\nExec=\"/opt/my apps/brevanto\"\n"), std::string::npos) << text;
  EXPECT_TRUE(text.starts_with("[Desktop Entry]\n"));
  EXPECT_EQ(std::filesystem::status(entry).permissions() & std::filesystem::perms::others_write,
            std::filesystem::perms::none);

  // The session skips it once the program is gone, and shows the program's icon.
  EXPECT_NE(text.find("\nTryExec=/opt/my apps/brevanto\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=com.brevanto.proxy\n"), std::string::npos) << text;

  remove_autostart_entry(entry);
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Has to return quietly, since the entry is already gone.
  remove_autostart_entry(entry);  // removing a missing entry is done
}

TEST(WithSchemeDefaults, SetsOurSchemesAndKeepsEveryOtherLine) {
  const std::string_view schemes[] = {"clash", "sing-box"};
  struct Case {
    std::string_view name, before, after;
  };
  // A scheme counts as handled only if its line stands in [Default Applications] and names
  // something; an empty value is filled in where it stands. A missing scheme is added after the
  // group's last entry, ahead of the blank line before the next group. Where the group itself is
  // missing, it goes to the end, after a blank line if there is other text. With nothing to add,
  // even a missing final newline stays missing.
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
    // The id is left to its default here, com.brevanto.proxy.desktop as the expected texts show.
    const auto once = with_scheme_defaults(c.before, schemes);
    EXPECT_EQ(once, c.after);
    EXPECT_EQ(with_scheme_defaults(once, schemes), once);  // registering again changes nothing
  }
}

// A default naming our other entry (the build folder's, or the installed
// one) names the entry now in use; another program's beside it stays.
TEST(WithSchemeDefaults, OurOtherEntryGivesItsPlace) {
  const std::string_view schemes[] = {"clash"};
  // The id in use takes the exact place of our other one, so the order of the list and a.desktop
  // behind it are kept. The rewritten list ends in a semicolon.
  EXPECT_EQ(with_scheme_defaults(
                "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.build.desktop;a.desktop\n", schemes,
                "com.brevanto.proxy.desktop"),
            "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop;a.desktop;\n");
  // The same in the other direction, from the installed entry to the build folder's.
  EXPECT_EQ(with_scheme_defaults("[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.desktop\n", schemes,
                                 "com.brevanto.proxy.build.desktop"),
            "[Default Applications]\nx-scheme-handler/clash=com.brevanto.proxy.build.desktop;\n");
  // With neither of our ids in the line, another program's default is not taken over, and the text
  // gets no semicolon either.
  EXPECT_EQ(with_scheme_defaults("[Default Applications]\nx-scheme-handler/clash=other.desktop\n", schemes,
                                 "com.brevanto.proxy.build.desktop"),
            "[Default Applications]\nx-scheme-handler/clash=other.desktop\n");
}

TEST(WithoutDesktopId, DropsOnlyThatIdFromTheSchemesDefaults) {
  const std::string_view schemes[] = {"clash", "sing-box"};
  // Three things limit the removal: the group, the scheme and the id. The line under [Added
  // Associations] stays, as do "singbox", which is not in the list, and text/html. The sing-box
  // line named nothing but b.desktop, so it goes as a whole instead of staying with an empty
  // value.
  EXPECT_EQ(without_desktop_id("[Added Associations]\nx-scheme-handler/clash=b.desktop\n[Default Applications]\n"
                               "x-scheme-handler/clash=a.desktop;b.desktop;\nx-scheme-handler/sing-box=b.desktop\n"
                               "x-scheme-handler/singbox=b.desktop\ntext/html=b.desktop",
                               schemes, "b.desktop"),
            "[Added Associations]\nx-scheme-handler/clash=b.desktop\n[Default Applications]\n"
            "x-scheme-handler/clash=a.desktop;\nx-scheme-handler/singbox=b.desktop\ntext/html=b.desktop");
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
  // The longer text begins with the wanted one, so a comparison that stops at the wanted length
  // would wrongly take it for equal. The last case has the right text and differs in mode alone.
  const Case cases[] = {
      {"same text and mode", "[Desktop Entry]\nName=B\n", perms(0644), false},
      {"other text", "[Desktop Entry]\nName=A\n", perms(0644), true},
      {"longer text", "[Desktop Entry]\nName=B\nX=1\n", perms(0644), true},
      {"other mode", "[Desktop Entry]\nName=B\n", perms(0600), true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const auto file = dir.write("applications/b.desktop", c.before);
    // Set explicitly, so the starting mode does not depend on the umask.
    std::filesystem::permissions(file, c.mode);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    ASSERT_TRUE(write_desktop_file(file, "[Desktop Entry]\nName=B\n").has_value()) << c.name;
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    // The old file still exists while its replacement is written, so the two cannot share an inode
    // number and a rewrite always shows.
    EXPECT_EQ(before.st_ino != after.st_ino, c.rewritten) << c.name;
    EXPECT_EQ(testing::read_file(file), "[Desktop Entry]\nName=B\n") << c.name;
    // Holds for the file that began as 0600 too: the mode is brought to 0644, not carried over.
    EXPECT_EQ(after.st_mode & 0777, 0644u) << c.name;
  }
}

}  // namespace
}  // namespace brevanto::platform
