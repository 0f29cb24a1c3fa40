#include "platform/run_capture.hpp"

#include <gtest/gtest.h>

namespace brevanto::platform {
namespace {

using namespace std::chrono_literals;

TEST(RunAndCapture, CollectsBothStreamsAndTheStatus) {
  auto run = run_and_capture("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, 5s);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out\n");
  EXPECT_EQ(run->err, "err\n");
  EXPECT_EQ(run->status_text(), "exit status: 3");
  EXPECT_FALSE(run->success());
}

TEST(RunAndCapture, KillsARunPastItsLimitWithWhatItStarted) {
  const auto start = std::chrono::steady_clock::now();
  // The background sleep holds the pipes too: only the group kill ends it.
  auto run = run_and_capture("/bin/sh", {"-c", "sleep 30 & sleep 30"}, 200ms);
  ASSERT_TRUE(run) << run.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(run->status_text(), "signal: 9 (SIGKILL)");
}

TEST(RunAndCapture, NamesTheProgramThatCannotStart) {
  auto run = run_and_capture("/nonexistent/sing-box", {"version"}, 1s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), "/nonexistent/sing-box: No such file or directory");
}

}  // namespace
}  // namespace brevanto::platform
