// A proxy runtime for tests of what the shell asks of it: it records every
// call with the thread it ran on, keeps a running flag, and applies capture
// changes to the settings as the real runtime does, unless told to refuse.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "domain/settings_types.hpp"
#include "support/in_memory_edit.hpp"

namespace brevanto::testing {

class RecordingProxyControl final : public ProxyControl {
 public:
  struct Call {
    std::string what;
    std::thread::id thread;
  };

  std::atomic<bool> running{false};
  std::optional<std::string> refusal;  // when set, every transition answers it and changes nothing

  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  bool core_running(AppState&) override { return running; }

  std::expected<void, std::string> start(AppState& state, const ResourceDir&, bool enable_system_proxy) override {
    if (auto r = record(enable_system_proxy ? "start with system proxy" : "start"); !r) return r;
    auto store = testing::in_memory_edit(state.store);
    if (enable_system_proxy && store->settings.capture_mode == CaptureMode::Off) {
      store->settings.capture_mode = CaptureMode::System;
    }
    running = true;
    return {};
  }
  std::expected<void, std::string> stop(AppState&) override {
    if (auto r = record("stop"); !r) return r;
    running = false;
    return {};
  }
  std::expected<void, std::string> restart(AppState&, const ResourceDir&) override { return record("restart"); }
  std::expected<void, std::string> set_capture_mode(AppState& state, CaptureMode mode, const ResourceDir&) override {
    if (auto r = record("capture " + std::string(capture_mode_name(mode))); !r) return r;
    testing::in_memory_edit(state.store)->settings.capture_mode = mode;
    return {};
  }

 private:
  std::expected<void, std::string> record(std::string what) {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::move(what), std::this_thread::get_id()});
    if (refusal) return std::unexpected(*refusal);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<Call> calls_;
};

}  // namespace brevanto::testing
