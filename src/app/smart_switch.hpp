// The smart-switch engine wired to the running application: what the engine
// reads of the store and the runtime, how it switches nodes (always as a
// choice that is not the user's, so the runtime refuses it unless
// `auto_select` is `smart` and never changes that setting), and its loop.
// Start-up installs it before the state is shared (with the evaluator of
// saved smart rules) and starts the loop with the background work; the quit
// sequence and the state's destructor stop and join the loop.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace brevanto {

class AppHandle;
class AppState;
namespace smart_switch {
class SmartEngine;
class SmartHost;
class SmartProber;
class EngineWaiter;
}  // namespace smart_switch

// Sends a program event to the page.
using SmartEmitFn = std::function<void(std::string_view event, std::string payload_json)>;

class SmartSwitch {
 public:
  SmartSwitch(AppState& state, SmartEmitFn emit);
  // `prober` and `waiter` replace the real probes and the real time in tests.
  // No default arguments here: a defaulted unique_ptr of the forward-declared
  // prober needs its complete type wherever this header is included.
  SmartSwitch(AppState& state, SmartEmitFn emit, std::unique_ptr<smart_switch::SmartProber> prober,
              smart_switch::EngineWaiter* waiter);
  ~SmartSwitch();
  SmartSwitch(const SmartSwitch&) = delete;
  SmartSwitch& operator=(const SmartSwitch&) = delete;

  smart_switch::SmartEngine& engine();
  // Starts the loop once.
  void start_loop();
  // Stops the loop and joins it with its jobs; safe to call twice.
  void stop_loop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The engine's view of the application, usable on its own in tests.
std::unique_ptr<smart_switch::SmartHost> make_app_smart_host(AppState& state, SmartEmitFn emit);

// Builds the engine into `state` and installs its saved-rule evaluator.
void install_smart_switch(AppHandle& app, AppState& state);
void start_smart_switch_loop(AppState& state);
void stop_smart_switch_loop(AppState& state);

}  // namespace brevanto
