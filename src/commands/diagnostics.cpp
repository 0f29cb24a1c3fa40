/*
 * Finds the public exit address and tests a proxy chain hop by hop. Both commands first copy what
 * they need from the shared state, then probe the network from those copies, so no lock is held
 * during slow requests. Under sing-box a chain is diagnosed directly through the controller
 * client. Under Xray or mihomo the running document is read to learn which hops exist, and a route
 * and a plan are built from it for a common diagnosis routine.
 */
#include "commands/diagnostics.hpp"

#include <future>
#include <memory>
#include <thread>

#include "app/controller_access.hpp"
#include "app/runtime_status.hpp"
#include "app/state.hpp"
#include "base/background_threads.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "domain/core_kind.hpp"
#include "latency/chain_diagnosis.hpp"
#include "latency/exit_ip.hpp"
#include "latency/xray_chain_route.hpp"
#include "base/file_io.hpp"
#include "controller/readback.hpp"
#include "runtime/core_commands.hpp"
#include "storage/store_queries.hpp"

namespace brevanto::commands {

CommandResult check_exit_ip(AppState& state, const json::Value&) {
  // One status supplies the running flag, the mode and the port, so they belong together. In
  // direct mode the check bypasses the proxy even though a core runs.
  const auto status = current_proxy_status(state);
  const bool via_proxy = status.running && status.outbound_mode != "direct";
  return run_blocking("check_exit_ip task", [via_proxy, port = status.mixed_port]() -> CommandResult {
    auto result = latency::check_exit_ip(latency::exit_ip_sources(), via_proxy, port);
    if (!result) return std::unexpected(result.error());
    return latency::exit_ip_result_json(*result);
  });
}

namespace {

// The largest running document that is read, 16,777,216 bytes. When the read fails, the diagnosis
// goes on with an unavailable route.
constexpr std::uintmax_t k_document_read_limit = 16 * 1024 * 1024;

// The main core that runs, as a chain diagnosis reaches it.
struct RunningCore {
  // Copies, so the diagnosis thread can use them without the runtime lock. Either path may be
  // absent, and the users below check for that.
  CoreKind kind = CoreKind::Singbox;
  std::optional<std::filesystem::path> exe, document;
};

std::optional<RunningCore> running_core(AppState& state) {
  if (!is_core_running(state)) return std::nullopt;
  auto runtime = state.runtime.lock();
  return RunningCore{.kind = runtime->core.kind, .exe = runtime->core_path, .document = runtime->config_path};
}

// The route and plan of a diagnosis under Xray or mihomo, read from the
// document the core runs.
std::pair<std::shared_ptr<latency::ChainDiagRoute>, latency::ChainDiagPlan> hop_copy_diagnosis(
    const RunningCore& core, const std::optional<controller::ClashApiClient>& client,
    const latency::ChainDiagSnapshot& snapshot) {
  // sing-box does not get here, since diagnose_chain handles it separately, so two names are
  // enough.
  const std::string_view name = core.kind == CoreKind::Xray ? "Xray" : "mihomo";
  std::optional<std::string> text;
  if (core.document) {
    if (auto read = read_file_limited(*core.document, k_document_read_limit)) text = std::move(*read);
  }
  // The tags are taken before the text is moved into the Xray request further down. An unreadable
  // document gives an empty list, and a plan is still made from it.
  const auto tags = !text                         ? std::vector<std::string>()
                    : core.kind == CoreKind::Xray ? controller::read_xray_outbound_tags(*text)
                                                  : controller::read_mihomo_proxy_names(*text);
  auto plan = latency::hop_copy_chain_plan(snapshot, tags, name);
  // From here on each obstacle becomes an unavailable route carrying its reason, returned with the
  // plan, so the caller gets a report instead of a failed command.
  if (!text) return {latency::unavailable_chain_route("运行中的配置无法读取"), std::move(plan)};
  if (core.kind == CoreKind::Mihomo) {
    if (!client) return {latency::unavailable_chain_route("内核控制接口不可用"), std::move(plan)};
    return {latency::mihomo_chain_route(*client), std::move(plan)};
  }
  if (!core.exe) return {latency::unavailable_chain_route("运行中的内核无法找到"), std::move(plan)};
  // Text is only present when `document` was set, so its parent folder can be taken here without
  // another check. The plan must exist already, because the route is started for just the tags it
  // names.
  auto route = latency::start_xray_chain_route(latency::XrayChainRouteRequest{
      .exe = *core.exe,
      .command_line = [](const std::filesystem::path& path) { return runtime::core_command_line(CoreKind::Xray, path); },
      .env = runtime::xray_environment(CoreKind::Xray, core.exe->parent_path()),
      .document = std::move(*text),
      .work_dir = core.document->parent_path(),
      .tags = latency::chain_plan_tags(plan)});
  if (!route) return {latency::unavailable_chain_route(route.error()), std::move(plan)};
  return {std::move(*route), std::move(plan)};
}

}  // namespace

CommandResult diagnose_chain(AppState& state, const json::Value& args) {
  auto chain_id = required_arg<std::string>(args, "diagnose_chain", "chainId");
  if (!chain_id) return std::unexpected(chain_id.error());
  latency::ChainDiagSnapshot snapshot;
  bool custom = false;
  {
    // This scope ends the store read before any probing, so edits are not kept waiting while a
    // diagnosis runs.
    auto store = state.store.read();
    custom = parse_runtime_source(store->settings.runtime_source).has_value();
    // No match leaves the chain empty, which is reported below before the core is even looked at.
    for (const auto& chain : store->chains)
      if (chain.id == *chain_id) snapshot.chain = chain;
    snapshot.pools = store->pools;
    snapshot.nodes = storage::enabled_subscription_nodes(*store);
    snapshot.probe_url = store->settings.probe_url;
    snapshot.locale = store->settings.locale;
  }
  if (!snapshot.chain) return std::unexpected(std::string("链路不存在"));
  const auto core = running_core(state);
  if (!core) return std::unexpected(std::string("内核未运行，请先启动代理后再诊断"));
  // The hops' copies are the program's own, in the documents it generates;
  // a user's own Xray or mihomo configuration has none.
  if (custom && core->kind != CoreKind::Singbox)
    return std::unexpected(std::string("自写配置模式下无法诊断链路：链路的跳点只在程序生成的配置里"));
  auto client = running_clash_api_client(state);
  // Only sing-box cannot start without the client. For mihomo a missing one turns into an
  // unavailable route, and Xray does not use it.
  if (core->kind == CoreKind::Singbox && !client) return std::unexpected(std::string("内核未运行，请先启动代理后再诊断"));
  return run_blocking("diagnose_chain task", [client, core = *core, snapshot = std::move(snapshot)]() -> CommandResult {
    // The diagnosis runs on its own thread so that the command can give up
    // after 35 s; whatever it still runs then finishes unobserved.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto report = promise->get_future();
    start_background_thread([promise, client, core, snapshot] {
      auto options = latency::default_chain_diag_options();
      if (core.kind == CoreKind::Singbox) {
        // Zero means no port was chosen, and the default option is kept.
        if (client->diag_port != 0) options.diag_port = client->diag_port;  // the port this start chose
        promise->set_value(latency::diagnose_chain_json(*client, snapshot, options));
        return;
      }
      auto [route, plan] = hop_copy_diagnosis(core, client, snapshot);
      promise->set_value(latency::run_chain_diagnosis(route, plan, snapshot, options));
    });
    // Counts from the start of the thread and covers everything it does, including reading the
    // document and starting an Xray route.
    if (report.wait_for(std::chrono::seconds(35)) != std::future_status::ready) {
      return std::unexpected(std::string("诊断超时：部分探测长时间无响应，请检查内核与节点状态"));
    }
    return report.get();
  });
}

}  // namespace brevanto::commands
