/*
 * Runs host_core() on a real shell that prints overlong lines and checks what arrives in the
 * report pipe. It runs on a helper thread while the test thread drains the pipe, since a full pipe
 * would block the writer. The status is read after join(), when the helper can no longer change
 * it.
 */
#include "platform/core_host.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <thread>

namespace brevanto::platform {
namespace {

// A core printing lines far longer than any log line: the helper hands on
// the first k_longest_core_line bytes of each and keeps no more than that.
TEST(HostCore, CutsLinesAtTheLongestAndKeepsTheRest) {
  int control[2], report[2];
  ASSERT_EQ(::pipe(control), 0);
  ASSERT_EQ(::pipe(report), 0);
  auto launcher = make_same_thread_launcher();
  // Prints 200000 a's, "next", 65536 c's and 90000 b's, the last without a newline, so an
  // unfinished line has to be handed on as well.
  const SpawnRequest core{.exe = "sh",
                          .args = {"-c",
                                   "head -c 200000 /dev/zero | tr '\\0' a; echo; echo next;"
                                   "head -c 65536 /dev/zero | tr '\\0' c; echo;"
                                   "head -c 90000 /dev/zero | tr '\\0' b"}};
  int status = -1;
  std::thread helper([&] {
    status = host_core(*launcher, core, control[0], report[1]);
    ::close(report[1]);
  });
  std::string text;
  char buf[65536];
  // Ends once the helper has closed report[1] after host_core() returned.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  helper.join();
  ::close(control[0]);
  ::close(control[1]);
  ::close(report[0]);
  EXPECT_EQ(status, 0);

  std::istringstream lines(text);
  std::string line;
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_TRUE(line.starts_with("started ")) << line;
  const std::string expected[] = {std::string(k_longest_core_line, 'a'), "next", std::string(k_longest_core_line, 'c'),
                                  std::string(k_longest_core_line, 'b')};
  for (const auto& want : expected) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line.size(), want.size());
    EXPECT_EQ(line, want);
  }
  // The bytes cut off must not turn up as further lines.
  EXPECT_FALSE(std::getline(lines, line)) << line.substr(0, 40);
}

}  // namespace
}  // namespace brevanto::platform
