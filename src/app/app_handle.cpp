#include "app/app_handle.hpp"

#include "app/bridge_events.hpp"
#include "app/proxy_control.hpp"
#include "app/state.hpp"
#include "log/credential_mask.hpp"
#include "platform/desktop_shell.hpp"
#include "storage/node_list.hpp"

namespace brevanto {
namespace {

std::atomic<AppHandle*> g_handle{nullptr};

}  // namespace

AppHandle::AppHandle(platform::DesktopShell& shell, TaskRuntime& tasks) : shell_(shell), tasks_(tasks) {}

AppHandle::~AppHandle() {
  // A handle that goes away must not stay reachable through the global slot.
  AppHandle* self = this;
  g_handle.compare_exchange_strong(self, nullptr);
}

bool AppHandle::manage(std::unique_ptr<AppState> state) {
  std::lock_guard lock(cleanup_mutex_);
  if (owned_state_) return false;
  owned_state_ = std::move(state);
  // The pages follow the node list whatever changed it and whether or not a
  // core runs: each version that lists other rows is announced.
  owned_state_->store.set_on_version([this](const StoreData& before, const StoreData& after) {
    if (storage::node_rows_differ(before, after)) emit(k_nodes_changed_event, "null");
  });
  state_.store(owned_state_.get(), std::memory_order_release);
  return true;
}

void AppHandle::emit(std::string_view event, std::string payload_json) const {
  // Statuses and apply results carry a core's words, which may name a
  // credential of the document it runs.
  if (auto* sink = sink_.load(std::memory_order_acquire))
    sink->emit(event, mask_running_credentials(std::move(payload_json)));
}

void AppHandle::set_shutdown_cleanup(std::function<void(AppState&)> cleanup) {
  std::lock_guard lock(cleanup_mutex_);
  shutdown_cleanup_ = std::move(cleanup);
}

void AppHandle::run_shutdown_cleanup() {
  std::function<void(AppState&)> cleanup;
  {
    std::lock_guard lock(cleanup_mutex_);
    cleanup = shutdown_cleanup_;
  }
  if (auto* s = state(); s && cleanup) cleanup(*s);
}

ProxyControl& AppHandle::proxy_control() const {
  ProxyControl* control = proxy_control_.load(std::memory_order_acquire);
  return control ? *control : absent_proxy_control();
}

void AppHandle::set_tray(std::unique_ptr<platform::TrayIcon> tray) { tray_ = std::move(tray); }

void set_global_app_handle(AppHandle* handle) {
  AppHandle* expected = nullptr;
  g_handle.compare_exchange_strong(expected, handle);
}

AppHandle* global_app_handle() { return g_handle.load(std::memory_order_acquire); }

}  // namespace brevanto
