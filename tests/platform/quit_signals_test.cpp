#include "platform/quit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <vector>

#include "support/wait.hpp"

namespace brevanto::platform {
namespace {

TEST(QuitSignals, ASignalOnAThreadThatDoesNotBlockItReachesTheWatcherInOrder) {
  catch_quit_signals();
  std::mutex mutex;
  std::vector<int> seen;
  QuitSignalWatcher watcher([&](int signal) {
    std::lock_guard lock(mutex);
    seen.push_back(signal);
  });
  // As a library's own thread would: nothing blocked, so the signal is
  // handled right there, and the default action (ending the process) must
  // not be what runs.
  std::thread foreign([] {
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::raise(s);
  });
  foreign.join();
  EXPECT_TRUE(testing::wait_until([&] {
    std::lock_guard lock(mutex);
    return seen.size() == 3;
  }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<int>{SIGTERM, SIGINT, SIGHUP}));
  EXPECT_STREQ(quit_signal_name(SIGHUP), "SIGHUP");
}

}  // namespace
}  // namespace brevanto::platform
