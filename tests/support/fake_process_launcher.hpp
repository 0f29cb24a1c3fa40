// A launcher that starts nothing: it records every request and hands out
// children whose end the test decides. For unit tests of code that runs
// cores, where a real process would only slow the test and hide the fault.
#pragma once
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace brevanto::testing {

// What a fake child went through; shared between the test and the child.
struct FakeChildState {
  pid_t pid = 0;
  std::optional<platform::ExitStatus> exit;  // set by the test to end the child
  std::vector<int> signals;                  // every signal sent to its group
  bool stopped = false;
  bool ignore_stop = false;  // stop() then answers "core did not exit"
};

class FakeChild final : public platform::ChildProcess {
 public:
  explicit FakeChild(std::shared_ptr<FakeChildState> state) : state_(std::move(state)) {}
  pid_t pid() const override { return state_->pid; }
  platform::UniqueFd take_stdout() override { return {}; }
  platform::UniqueFd take_stderr() override { return {}; }
  platform::UniqueFd take_stdin() override { return {}; }
  std::optional<std::string> tie_warning() const override { return std::nullopt; }
  std::expected<std::optional<platform::ExitStatus>, std::string> try_wait() override { return state_->exit; }
  std::expected<std::optional<platform::ExitStatus>, std::string> wait_for(std::chrono::milliseconds) override {
    return state_->exit;
  }
  platform::UniqueFd exit_notice() override { return {}; }
  bool signal_group(int sig) override {
    state_->signals.push_back(sig);
    return !state_->exit;
  }
  std::expected<platform::ExitStatus, std::string> stop(std::chrono::milliseconds, std::chrono::milliseconds) override {
    state_->stopped = true;
    if (state_->exit) return *state_->exit;
    if (state_->ignore_stop) return std::unexpected(std::string("core did not exit"));
    state_->signals.push_back(15);
    state_->exit = platform::ExitStatus{true, 15};
    return *state_->exit;
  }

 private:
  std::shared_ptr<FakeChildState> state_;
};

class FakeProcessLauncher final : public platform::ProcessLauncher {
 public:
  std::expected<std::unique_ptr<platform::ChildProcess>, std::string> spawn(
      const platform::SpawnRequest& request) override {
    std::lock_guard lock(mutex_);
    requests.push_back(request);
    if (!fail_with.empty()) return std::unexpected(fail_with);
    auto state = std::make_shared<FakeChildState>();
    state->pid = next_pid_++;
    children.push_back(state);
    return std::make_unique<FakeChild>(state);
  }

  // Set by the test: every spawn fails with this text.
  std::string fail_with;
  std::vector<platform::SpawnRequest> requests;
  std::vector<std::shared_ptr<FakeChildState>> children;

 private:
  std::mutex mutex_;
  pid_t next_pid_ = 40000;
};

}  // namespace brevanto::testing
