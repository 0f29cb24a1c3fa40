#include "runtime/core_runtime.hpp"

#include "log/app_log.hpp"

namespace brevanto::runtime {
namespace {

class IdleProcessProbe final : public CoreProcessProbe {
 public:
  // CoreProcessProbe
  void poll_core_exit(CoreProcess&) override {}
  std::optional<std::uint64_t> resident_bytes(std::uint32_t) override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<CoreProcessProbe> make_idle_process_probe() { return std::make_unique<IdleProcessProbe>(); }

CoreRuntime::CoreRuntime() = default;
CoreRuntime::CoreRuntime(SystemProxyController controller) : system_proxy_controller(std::move(controller)) {}
CoreRuntime::CoreRuntime(CoreRuntime&&) noexcept = default;
CoreRuntime& CoreRuntime::operator=(CoreRuntime&&) noexcept = default;
CoreRuntime::~CoreRuntime() = default;

bool runtime_shutdown(CoreRuntime& runtime, const std::function<void(CoreProcess&)>& discard) {
  bool proxy_off = true;
  if (runtime.system_proxy_set) {
    auto off = runtime.system_proxy_controller.disable(runtime.system_proxy_previous);
    if (off) {
      runtime.system_proxy_set = false;
      runtime.system_proxy_previous.reset();
    } else {
      append_app_log(LogLevel::Error, "system_proxy", "shutdown restore failed: " + format_app_error(off.error()));
      proxy_off = false;
    }
  }
  discard(runtime.core);
  for (auto& sidecar : runtime.sidecars) {
    discard(sidecar.process);
    sidecar.ports.clear();
  }
  clear_connection_snapshot(runtime.traffic);
  forget_traffic_sample(runtime.traffic);
  return proxy_off;
}

}  // namespace brevanto::runtime
