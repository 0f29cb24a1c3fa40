// What a headless start costs: the desktop libraries stay out of the process,
// and a later start of the same user writes nothing before it serves.
#include <sys/stat.h>

#include <string>

#include "program_fixture.hpp"
#include "support/wait.hpp"

namespace brevanto::e2e {
namespace {

std::string maps_of(pid_t pid) { return testing::read_file("/proc/" + std::to_string(pid) + "/maps"); }

TEST_F(ProgramTest, AHeadlessRunMapsNoDesktopLibrariesAndASecondStartRewritesNothing) {
  const auto handler = root / "share" / "applications" / "com.brevanto.proxy.desktop";
  struct stat first {};
  {
    auto p = start();
    ASSERT_TRUE(p && attached.port != 0);
    const std::string maps = maps_of(p->pid());
    ASSERT_NE(maps.find("libstdc++"), std::string::npos) << "maps unreadable";
    for (const char* library : {"libgtk-3", "libwebkit2gtk", "libjavascriptcoregtk", "libayatana-appindicator",
                                "libbrevanto-gtk"}) {
      EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped in a headless run";
    }
    // Registered right after the address line.
    ASSERT_TRUE(testing::wait_until([&] { return ::stat(handler.c_str(), &first) == 0; }));
    EXPECT_EQ(quit(*p), 0);
  }
  auto p = start();
  ASSERT_TRUE(p && attached.port != 0);
  // Quit only once the registration ran again: a quit ends the program after setup.
  EXPECT_EQ(quit(*p), 0);
  struct stat second {};
  ASSERT_EQ(::stat(handler.c_str(), &second), 0);
  // The link handler's file is registered again, but unchanged it is not rewritten.
  EXPECT_EQ(first.st_ino, second.st_ino);
}

}  // namespace
}  // namespace brevanto::e2e
