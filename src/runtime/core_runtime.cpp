/*
 * Gives a new runtime record a process layer that starts nothing, and holds the clean-up run at
 * exit. The clean-up gives the desktop proxy back first, while the cores still run, then discards
 * the main core and the sidecars through whichever process layer is installed, and empties the
 * traffic view last.
 */
#include "runtime/core_runtime.hpp"

#include "log/app_log.hpp"
#include "platform/process.hpp"

namespace brevanto::runtime {
namespace {

class IdleProcessOps final : public CoreProcessOps {
 public:
  // CoreProcessOps
  void poll_core_exit(CoreProcess&) override {}
  std::optional<std::uint64_t> resident_bytes(std::uint32_t pid) override {
    return platform::resident_memory_bytes(static_cast<pid_t>(pid));
  }
  void discard_core_process(CoreProcess& core) override {
    core.state = CoreState::Stopped;
    core.mode = CoreProcessMode::None;
    core.pid.reset();
    core.elevated_pid.reset();
  }
};

}  // namespace

std::unique_ptr<CoreProcessOps> make_idle_process_ops() { return std::make_unique<IdleProcessOps>(); }

CoreRuntime::CoreRuntime() = default;
CoreRuntime::CoreRuntime(SystemProxyController controller) : system_proxy_controller(std::move(controller)) {}
CoreRuntime::CoreRuntime(CoreRuntime&&) noexcept = default;
CoreRuntime& CoreRuntime::operator=(CoreRuntime&&) noexcept = default;
CoreRuntime::~CoreRuntime() = default;

bool runtime_shutdown(CoreRuntime& runtime) {
  bool proxy_off = true;
  if (runtime.system_proxy_set) {
    auto off = runtime.system_proxy_controller.disable(runtime.system_proxy_previous);
    if (off) {
      // Cleared after a successful restore alone: a failed one keeps the flag and the previous
      // server text, so a second call tries again.
      runtime.system_proxy_set = false;
      runtime.system_proxy_previous.reset();
    } else {
      append_app_log(LogLevel::Error, "system_proxy", "shutdown restore failed: " + format_app_error(off.error()));
      proxy_off = false;
    }
  }
  runtime.processes->discard_core_process(runtime.core);
  for (auto& sidecar : runtime.sidecars) {
    runtime.processes->discard_core_process(sidecar.process);
    // The sidecar stays in the list; its empty port list marks it as stopped.
    sidecar.ports.clear();
  }
  clear_connection_snapshot(runtime.traffic);
  forget_traffic_sample(runtime.traffic);
  return proxy_off;
}

}  // namespace brevanto::runtime
