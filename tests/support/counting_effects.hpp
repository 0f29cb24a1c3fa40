// Desktop effects for command tests: counts the re-applies a command asks
// for and does nothing else.
#pragma once
#include <atomic>

#include "app/settings_effects.hpp"

namespace brevanto::testing {

class CountingEffects final : public SettingsEffects {
 public:
  explicit CountingEffects(std::atomic<int>& applies) : applies_(applies) {}
  std::expected<void, AppError> set_autostart(bool) override { return {}; }
  void refresh_tray() override {}
  void apply_window_theme() override {}
  void apply_window_background() override {}
  void queue_rule_apply() override { ++applies_; }

 private:
  std::atomic<int>& applies_;
};

}  // namespace brevanto::testing
