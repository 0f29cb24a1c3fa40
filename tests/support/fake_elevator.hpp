// An elevator that starts nothing: it records each launch and answers a
// fake elevated core (whose end the test decides) or the error it was given,
// such as the declined-elevation text.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/elevator.hpp"
#include "support/fake_process_launcher.hpp"

namespace brevanto::testing {

class FakeElevator final : public platform::Elevator {
 public:
  std::expected<std::unique_ptr<platform::ElevatedCore>, std::string> start(const platform::ElevatedLaunch& launch,
                                                                           std::chrono::milliseconds) override {
    launches.push_back(launch);
    if (!fail_with.empty()) return std::unexpected(fail_with);
    auto state = std::make_shared<FakeChildState>();
    state->pid = next_pid_++;
    helpers.push_back(state);
    return std::make_unique<platform::ElevatedCore>(std::make_unique<FakeChild>(state), state->pid + 1,
                                                    platform::UniqueFd());
  }

  // Set by the test: every start fails with this text.
  std::string fail_with;
  std::vector<platform::ElevatedLaunch> launches;
  std::vector<std::shared_ptr<FakeChildState>> helpers;  // the helper of each start; its core is pid + 1

 private:
  pid_t next_pid_ = 50000;
};

}  // namespace brevanto::testing
