// What the shell asks of the proxy runtime: whether a core runs, and the
// core transitions that the tray starts. The runtime supplies the real one
// through AppHandle::set_proxy_control; until then the absent one stands in:
// no core runs and every transition is refused.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "domain/settings_types.hpp"

namespace brevanto {

class AppState;

class ProxyControl {
 public:
  using ResourceDir = std::optional<std::filesystem::path>;
  virtual ~ProxyControl() = default;

  virtual bool core_running(AppState& state) = 0;
  // Each transition answers its refusal or failure text. A start with
  // `enable_system_proxy` while the capture mode is off switches it to system.
  virtual std::expected<void, std::string> start(AppState& state, const ResourceDir& resources,
                                                 bool enable_system_proxy) = 0;
  virtual std::expected<void, std::string> stop(AppState& state) = 0;
  virtual std::expected<void, std::string> restart(AppState& state, const ResourceDir& resources) = 0;
  // The restart a queued re-application makes, whose answer no user reads;
  // the runtime's own tries it again after a failure. By default: restart.
  virtual std::expected<void, std::string> restart_unseen(AppState& state, const ResourceDir& resources) {
    return restart(state, resources);
  }
  virtual std::expected<void, std::string> set_capture_mode(AppState& state, CaptureMode mode,
                                                            const ResourceDir& resources) = 0;
};

// The stand-in while no runtime is wired: nothing runs, transitions refuse.
ProxyControl& absent_proxy_control();

}  // namespace brevanto
