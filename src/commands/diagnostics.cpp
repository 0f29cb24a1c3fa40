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
#include "storage/store_queries.hpp"

namespace brevanto::commands {

CommandResult check_exit_ip(AppState& state, const json::Value&) {
  const auto status = current_proxy_status(state);
  const bool via_proxy = status.running && status.outbound_mode != "direct";
  return run_blocking("check_exit_ip task", [via_proxy, port = status.mixed_port]() -> CommandResult {
    auto result = latency::check_exit_ip(latency::exit_ip_sources(), via_proxy, port);
    if (!result) return std::unexpected(result.error());
    return latency::exit_ip_result_json(*result);
  });
}

CommandResult diagnose_chain(AppState& state, const json::Value& args) {
  auto chain_id = required_arg<std::string>(args, "diagnose_chain", "chainId");
  if (!chain_id) return std::unexpected(chain_id.error());
  latency::ChainDiagSnapshot snapshot;
  bool singbox = false;
  {
    auto store = state.store.read();
    for (const auto& chain : store->chains)
      if (chain.id == *chain_id) snapshot.chain = chain;
    snapshot.pools = store->pools;
    snapshot.nodes = storage::enabled_subscription_nodes(*store);
    singbox = parse_core_kind(store->settings.core_type) == CoreKind::Singbox;
    snapshot.probe_url = store->settings.probe_url;
    snapshot.locale = store->settings.locale;
  }
  if (!snapshot.chain) return std::unexpected(std::string("链路不存在"));
  if (!singbox) return std::unexpected(std::string("链路诊断仅在 sing-box 内核下可用（其余内核不支持代理链）"));
  auto client = running_clash_api_client(state);
  if (!client) return std::unexpected(std::string("内核未运行，请先启动代理后再诊断"));
  return run_blocking("diagnose_chain task", [client = *client, snapshot = std::move(snapshot)]() -> CommandResult {
    // The diagnosis runs on its own thread so that the command can give up
    // after 35 s; whatever it still runs then finishes unobserved.
    auto promise = std::make_shared<std::promise<std::string>>();
    auto report = promise->get_future();
    start_background_thread([promise, client, snapshot] {
      auto options = latency::default_chain_diag_options();
      if (client.diag_port != 0) options.diag_port = client.diag_port;  // the port this start chose
      promise->set_value(latency::diagnose_chain_json(client, snapshot, options));
    });
    if (report.wait_for(std::chrono::seconds(35)) != std::future_status::ready) {
      return std::unexpected(std::string("诊断超时：部分探测长时间无响应，请检查内核与节点状态"));
    }
    return report.get();
  });
}

}  // namespace brevanto::commands
