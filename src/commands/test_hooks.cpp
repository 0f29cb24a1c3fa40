/*
 * Lets a test occupy the blocking pool, point the DNS diagnosis at a controller of its choice, and
 * stop the process manager from following core exits. Each command checks its arguments or
 * preconditions before it changes anything, and answers the JSON text null on success. The last
 * two alter the shared AppState, so their effect outlasts the call.
 */
#include "commands/test_hooks.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "app/state.hpp"
#include "controller/core_dns_query.hpp"
#include "runtime/core_process.hpp"

namespace brevanto::commands {
namespace {

class AttachedDnsCore final : public dns::DnsDiagCore {
 public:
  explicit AttachedDnsCore(dns::ControllerAccess access) : access_(std::move(access)) {}
  // DnsDiagCore
  bool is_core_running() override { return true; }
  // Hands out the access fixed at construction, so the diagnosis needs no core process of the
  // program's own.
  std::optional<dns::ControllerAccess> controller() override { return access_; }
  std::expected<dns::DnsQueryResponse, AppError> dns_query(const dns::ControllerAccess& access, std::string_view name,
                                                           std::string_view type,
                                                           std::chrono::milliseconds timeout) override {
    return controller::core_dns_query(access, name, type, timeout);
  }

 private:
  dns::ControllerAccess access_;
};

}  // namespace

CommandResult debug_sleep(AppState&, const json::Value& args) {
  auto ms = required_arg<std::uint32_t>(args, "debug_sleep", "ms");
  if (!ms) return std::unexpected(ms.error());
  // Caps the wait: 500 stays 500 ms, while 25000 becomes 10000 ms.
  const auto wait = std::chrono::milliseconds(std::min<std::uint32_t>(*ms, 10000));
  return run_blocking("debug sleep task: ", [wait]() -> CommandResult {
    std::this_thread::sleep_for(wait);
    return "null";
  });
}

CommandResult debug_attach_dns_controller(AppState& state, const json::Value& args) {
  auto host = required_arg<std::string>(args, "debug_attach_dns_controller", "host");
  if (!host) return std::unexpected(host.error());
  auto port = required_arg<std::uint16_t>(args, "debug_attach_dns_controller", "port");
  if (!port) return std::unexpected(port.error());
  auto secret = optional_arg<std::string>(args, "debug_attach_dns_controller", "secret");
  if (!secret) return std::unexpected(secret.error());
  // Replaces the previous DNS core only after all three arguments were read; a missing secret
  // becomes an empty one.
  state.dns_core = std::make_unique<AttachedDnsCore>(
      dns::ControllerAccess{.host = *host, .port = *port, .secret = secret->value_or("")});
  return "null";
}

CommandResult debug_unwatch_core_exits(AppState& state, const json::Value&) {
  // The guard must live to the end of the function, since `manager` is obtained from the runtime
  // it protects.
  auto runtime = state.runtime.lock();
  auto* manager = runtime::process_manager_of(*runtime);
  if (!manager) return std::unexpected(std::string("no core has run yet"));
  manager->stop_following_exits();
  return "null";
}

}  // namespace brevanto::commands
