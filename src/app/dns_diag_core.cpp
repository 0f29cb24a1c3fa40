/*
 * Answers the DNS diagnosis from the application state: whether a core runs, and the loopback
 * address, port and secret of its controller. `dns_query` reads no state and uses the access it is
 * handed. The object keeps a reference, so the state must outlive it.
 */
#include "app/dns_diag_core.hpp"

#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "controller/core_dns_query.hpp"

namespace brevanto {
namespace {

class RuntimeDnsDiagCore : public dns::DnsDiagCore {
 public:
  explicit RuntimeDnsDiagCore(AppState& state) : state_(state) {}

  // DnsDiagCore
  bool is_core_running() override { return brevanto::is_core_running(state_); }

  // The controller as the running core's start wrote it; the settings' only
  // when no generated configuration runs.
  std::optional<dns::ControllerAccess> controller() override {
    // `run` is a copy, so the runtime lock is gone before the store is read and the secret can be
    // moved out. A run with port 0 gives none, without falling back to the settings.
    if (auto run = state_.runtime.lock()->run_controller) {
      if (run->port == 0) return std::nullopt;
      return dns::ControllerAccess{"127.0.0.1", run->port, std::move(run->secret)};
    }
    auto store = state_.store.read();
    const auto& settings = store->settings;
    if (settings.api_port == 0) return std::nullopt;
    return dns::ControllerAccess{"127.0.0.1", settings.api_port, settings.clash_api_secret.value_or("")};
  }

  std::expected<dns::DnsQueryResponse, AppError> dns_query(const dns::ControllerAccess& access, std::string_view name,
                                                           std::string_view type,
                                                           std::chrono::milliseconds timeout) override {
    return controller::core_dns_query(access, name, type, timeout);
  }

 private:
  AppState& state_;
};

}  // namespace

std::unique_ptr<dns::DnsDiagCore> make_runtime_dns_diag_core(AppState& state) {
  return std::make_unique<RuntimeDnsDiagCore>(state);
}

}  // namespace brevanto
