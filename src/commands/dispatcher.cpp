#include "commands/dispatcher.hpp"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <optional>

#include "app/app_handle.hpp"
#include "app/state.hpp"
#include "app/task_runtime.hpp"
#include "commands/args.hpp"
#include "commands/blocking.hpp"
#include "commands/config.hpp"
#include "commands/connections.hpp"
#include "commands/cores.hpp"
#include "commands/diagnostics.hpp"
#include "commands/dns.hpp"
#include "commands/latency.hpp"
#include "commands/logs.hpp"
#include "commands/nodes.hpp"
#include "commands/pools.hpp"
#include "commands/proxy.hpp"
#include "commands/remote_rule_sets.hpp"
#include "commands/rules.hpp"
#include "commands/shell.hpp"
#include "commands/singbox_config.hpp"
#include "commands/smart.hpp"
#include "commands/subscription.hpp"
#include "commands/test_hooks.hpp"
#include "json/parse.hpp"
#include "log/app_log.hpp"
#include "log/credential_mask.hpp"
#include "storage/shared_store.hpp"

namespace brevanto::commands {
namespace {

constexpr CommandEntry sync(std::string_view name, StateCommand f) { return {name, RunMode::Sync, f}; }
constexpr CommandEntry sync(std::string_view name, AppCommand f) { return {name, RunMode::Sync, f}; }
constexpr CommandEntry async(std::string_view name, StateCommand f) { return {name, RunMode::Async, f}; }
constexpr CommandEntry async(std::string_view name, AppCommand f) { return {name, RunMode::Async, f}; }
constexpr CommandEntry async(std::string_view name, ChannelCommand f) { return {name, RunMode::Async, f}; }
constexpr CommandEntry async(std::string_view name, SharedTextCommand f) { return {name, RunMode::Async, f}; }
constexpr CommandEntry edit(std::string_view name, EditCommand f) { return {name, RunMode::Edit, f}; }
constexpr CommandEntry edit(std::string_view name, AppEditCommand f) { return {name, RunMode::Edit, f}; }
constexpr CommandEntry network(std::string_view name, StateCommand f) { return {name, RunMode::Network, f}; }
constexpr CommandEntry network(std::string_view name, AppCommand f) { return {name, RunMode::Network, f}; }
constexpr CommandEntry network(std::string_view name, ChannelCommand f) { return {name, RunMode::Network, f}; }

// Every command the page can call, grouped by area, one line each.
const CommandEntry k_commands[] = {
    // Application log
    async("clear_app_logs", clear_app_logs_command),
    async("clear_core_log", clear_core_log_command),
    async("get_core_log_tail", get_core_log_tail_command),
    async("list_app_logs", list_app_logs_command),
    async("log_frontend_event", log_frontend_event_command),
    // Application shell
    sync("clear_pending_import_urls", clear_pending_import_urls),
    sync("diagnose_network", diagnose_network),
    async("get_app_install_path", get_app_install_path),
    sync("get_lan_ip", get_lan_ip),
    sync("peek_pending_import_urls", peek_pending_import_urls),
    sync("set_ui_mode_pref", set_ui_mode_pref),
    // Application settings
    async("get_settings", get_settings),
    edit("update_settings", update_settings),
    // Connections and requests
    async("clear_request_history", clear_request_history),
    async("list_connection_changes", list_connection_changes),
    async("list_connections", list_connections),
    async("list_request_failures", list_request_failures),
    async("list_requests", list_requests),
    // Cores, their downloads and updates
    network("check_app_update", check_app_update),
    network("check_core_update", check_core_update),
    network("download_core", download_core),
    network("fetch_core_latest", fetch_core_latest),
    async("get_core_info", get_core_info),
    network("refresh_geodata", refresh_geodata),
    async("reset_core_to_bundled", reset_core_to_bundled),
    async("set_core_type", set_core_type),
    // DNS settings
    network("diagnose_dns", diagnose_dns),
    async("get_dns_settings", get_dns_settings),
    async("read_system_hosts", read_system_hosts),
    edit("reset_dns_defaults", reset_dns_defaults),
    edit("update_dns_settings", update_dns_settings),
    // Proxy runtime
    sync("get_proxy_status", get_proxy_status),
    async("regenerate_api_secret", regenerate_api_secret),
    async("restart_proxy", restart_proxy),
    async("set_capture_mode", set_capture_mode),
    async("set_current_node", set_current_node),
    async("set_current_node_live", set_current_node_live),
    async("set_outbound_mode", set_outbound_mode),
    async("set_system_proxy", set_system_proxy),
    async("set_tun_enabled", set_tun_enabled),
    async("start_proxy", start_proxy),
    async("stop_proxy", stop_proxy),
    // Rules and rule sets
    edit("batch_set_rule_targets", batch_set_rule_targets),
    edit("create_rule_set", create_rule_set),
    edit("delete_rule_set", delete_rule_set),
    async("get_rule_set", get_rule_set),
    async("list_rule_sets", list_rule_sets),
    async("list_rules", list_rules),
    edit("remove_rule", remove_rule),
    edit("reorder_rule_sets", reorder_rule_sets),
    edit("reset_builtin_rule_set", reset_builtin_rule_set),
    edit("reset_rule_set", reset_rule_set),
    edit("save_rule", save_rule),
    edit("set_active_rule_set", set_active_rule_set),
    edit("set_rule_enabled", set_rule_enabled),
    edit("set_rule_set_dns_strategy", set_rule_set_dns_strategy),
    edit("set_rule_set_enabled", set_rule_set_enabled),
    edit("set_rule_set_strategy", set_rule_set_strategy),
    edit("update_rule_set", update_rule_set),
    // Rule-set files
    network("list_remote_rule_items", list_remote_rule_items_command),
    network("refresh_remote_rule_set", refresh_remote_rule_set_command),
    // Nodes
    async("get_node_draft", get_node_draft),
    async("list_all_nodes", list_all_nodes_shared),
    async("list_custom_config_nodes", list_custom_config_nodes),
    async("list_node_ids", list_node_ids),
    async("list_nodes_page", list_nodes_page),
    edit("rename_node", rename_node),
    edit("toggle_favorite_node", toggle_favorite_node),
    edit("update_node", update_node),
    // Latency tests and diagnostics
    network("check_exit_ip", check_exit_ip),
    network("diagnose_chain", diagnose_chain),
    network("ping_nodes_latency", ping_nodes_latency),
    network("test_custom_nodes_latency", test_custom_nodes_latency),
    network("test_nodes_latency", test_nodes_latency),
    // Smart switching
    network("smart_switch_now", smart_switch_now),
    // Node pools and proxy chains
    edit("create_chain", create_chain),
    edit("create_pool", create_pool),
    edit("delete_chain", delete_chain),
    edit("delete_pool", delete_pool),
    async("list_chain_usage", list_chain_usage),
    async("list_chains", list_chains),
    async("list_pools", list_pools),
    edit("update_chain", update_chain),
    edit("update_pool", update_pool),
    // Configuration preview and generation
    async("generate_singbox_config", generate_singbox_config),
    async("preview_singbox_config", preview_singbox_config),
    // Subscriptions
    edit("activate_subscription", activate_subscription_command),
    edit("add_subscription_custom", add_subscription_custom),
    edit("add_subscription_file", add_subscription_file),
    edit("add_subscription_node", add_subscription_node),
    edit("add_subscription_text", add_subscription_text),
    network("add_subscription_url", add_subscription_url),
    async("get_subscription", get_subscription),
    async("get_subscription_core_support", get_subscription_core_support),
    async("get_subscription_raw_config", get_subscription_raw_config),
    async("list_subscription_nodes", list_subscription_nodes),
    async("list_subscription_urls", list_subscription_urls),
    async("list_subscriptions", list_subscriptions),
    sync("parse_subscription_text", parse_subscription_text_command),
    async("read_import_file", read_import_file),
    network("refresh_subscription", refresh_subscription),
    edit("remove_subscription", remove_subscription_command),
    edit("set_mix_mode", set_mix_mode_command),
    async("set_runtime_source", set_runtime_source_command),
    network("update_subscription", update_subscription),
};

const CommandEntry k_test_commands[] = {
    sync("debug_attach_dns_controller", debug_attach_dns_controller),
    async("debug_sleep", debug_sleep),
    sync("debug_unwatch_core_exits", debug_unwatch_core_exits),
};

// A call whose arguments or answer take this much or more, or that works
// this long, gives its memory back to the system once answered: large work
// (a paste, a configuration, the whole node list, a latency test of every
// node) leaves tens of MB of freed pages that the allocator would otherwise
// keep.
constexpr std::size_t k_large_call_bytes = std::size_t{1} << 20;
constexpr auto k_long_call = std::chrono::milliseconds(200);

// Command names are 9 to 29 bytes long; anything else is unmatched at once.
constexpr std::size_t k_min_name = 9;
constexpr std::size_t k_max_name = 29;

// A command's answer: its own text, or a kept one shared.
using Answer = std::expected<std::variant<std::string, SharedText>, std::string>;

Answer run_body(const CommandEntry& entry, AppHandle& app, const json::Value& args, const ChannelOpener& open_channel,
                storage::EditBatch* batch) {
  return std::visit(
      [&](auto f) -> Answer {
        using F = decltype(f);
        if constexpr (std::is_same_v<F, AppCommand>) {
          return f(app, args);
        } else if constexpr (std::is_same_v<F, AppEditCommand>) {
          return f(app, args, batch);
        } else {
          AppState* state = app.state();
          if (!state) return std::unexpected(state_not_managed(entry.name));
          if constexpr (std::is_same_v<F, StateCommand>) {
            return f(*state, args);
          } else if constexpr (std::is_same_v<F, EditCommand>) {
            return f(*state, args, batch);
          } else if constexpr (std::is_same_v<F, SharedTextCommand>) {
            auto text = f(*state, args);
            if (!text) return std::unexpected(std::move(text.error()));
            if (!*text) return std::unexpected("command " + std::string(entry.name) + " answered nothing");
            return std::move(*text);
          } else {
            const auto it = args.is_object() ? args.find("onResult") : args.end();
            if (it == args.end()) {
              return std::unexpected(missing_required_key(entry.name, "onResult"));
            }
            if (!open_channel) return std::unexpected(std::string("result channels are not available"));
            auto channel = open_channel(*it);
            if (!channel) {
              return std::unexpected("invalid args `onResult` for command `" + std::string(entry.name) +
                                     "`: " + channel.error());
            }
            auto result = f(*state, args, **channel);
            (*channel)->close();
            return result;
          }
        }
      },
      entry.run);
}

}  // namespace

std::span<const CommandEntry> command_table() { return k_commands; }
std::span<const CommandEntry> test_command_table() { return k_test_commands; }

std::string command_not_found(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string state_not_managed(std::string_view name) {
  return "state not managed for field `state` on command `" + std::string(name) +
         "`: the application has not finished starting";
}

Dispatcher::Dispatcher(AppHandle& app, std::span<const CommandEntry> table, std::span<const CommandEntry> extra)
    : app_(app), memory_return_(app.tasks()) {
  for (auto* t : {&table, &extra}) {
    for (const auto& entry : *t) by_name_.emplace(entry.name, &entry);
  }
}

const CommandEntry* Dispatcher::find(std::string_view name) const {
  if (name.size() < k_min_name || name.size() > k_max_name) return nullptr;
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

bool Dispatcher::knows(std::string_view name) const { return find(name) != nullptr; }

bool Dispatcher::dispatch(Call call) {
  const CommandEntry* found = find(call.name);
  if (!found) return false;
  const CommandEntry& entry = *found;
  if (entry.mode == RunMode::Async) {
    app_.tasks().spawn([this, &entry, call = std::move(call)]() mutable { run(entry, call); });
    return true;
  }
  if (entry.mode == RunMode::Edit) {
    {
      std::lock_guard hold(edit_queue_->mutex);
      edit_queue_->edits.push_back({&entry, std::move(call)});
    }
    // One turn of the lane for each call: the first to run takes every
    // edit queued by then, the later ones find theirs taken and touch
    // nothing but the queue.
    // The turn's blocking steps run on the lane itself, so the batch's
    // locks are taken and released on one thread; the lane waited for
    // them anyway.
    if (!app_.tasks().spawn_edit([this, queue = edit_queue_] {
          if (auto taken = queue->take(); !taken.empty()) {
            BlockingInPlace in_place;
            run_batched_edits(std::move(taken));
          }
        })) {
      for (auto& queued : edit_queue_->take()) {
        queued.call.reply(
            std::unexpected("command " + std::string(queued.entry->name) + " failed: the program is shutting down"));
      }
    }
    return true;
  }
  auto reply = call.reply;  // the task holds the call; this copy answers if it never runs
  auto task = [this, &entry, call = std::move(call)]() mutable { run(entry, call); };
  const bool started = entry.mode == RunMode::Network ? run_on_own_thread(app_, std::move(task))
                                                      : app_.tasks().spawn_serial(std::move(task));
  if (!started) {
    reply(std::unexpected("command " + std::string(entry.name) + " failed: the program is shutting down"));
  }
  return true;
}

void Dispatcher::run(const CommandEntry& entry, Call& call) {
  auto [result, large] = answer(entry, call);
  deliver(call, std::move(result), large);
}

void Dispatcher::run_batched_edits(std::vector<QueuedEdit> taken) {
  AppState* state = app_.state();
  std::optional<storage::EditBatch> batch;
  if (state) batch.emplace(shared_store(*state));
  std::vector<std::pair<Answer, bool>> answers;
  answers.reserve(taken.size());
  for (auto& queued : taken) {
    if (batch) batch->begin_change();
    answers.push_back(answer(*queued.entry, queued.call, batch ? &*batch : nullptr));
  }
  if (batch) {
    auto closed = batch->close();
    // A failed save keeps nothing of the batch: no edit of it is answered as done.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      auto& result = answers[i].first;
      if (result && i < closed.failures.size() && closed.failures[i])
        result = std::unexpected(std::move(*closed.failures[i]));
    }
  }
  for (std::size_t i = 0; i < taken.size(); ++i) deliver(taken[i].call, std::move(answers[i].first), answers[i].second);
}

std::pair<Answer, bool> Dispatcher::answer(const CommandEntry& entry, Call& call, storage::EditBatch* batch) {
  // No pass of the allocator's runs in the middle of a command: a pass asked
  // for by the call before this one would take the pages this one reuses.
  // A command that waits on the network may take minutes and frees little
  // meanwhile: it holds nothing.
  std::optional<MemoryReturn::Hold> held;
  if (entry.mode != RunMode::Network) held.emplace(memory_return_.hold());
  const auto started = std::chrono::steady_clock::now();
  bool large = call.args_json.size() >= k_large_call_bytes;
  Answer result;
  {
    auto args = call.args_json.empty() ? json::parse_json(std::string_view("{}")) : json::parse_json(call.args_json);
    if (!args) {
      result = std::unexpected("invalid args for command `" + std::string(entry.name) + "`: " + args.error().message());
    } else if (!args->is_object()) {
      // A command reads its arguments by key: a body of any other kind ("",
      // [], null, a number) is a bad call, not an empty one.
      result = std::unexpected("invalid args for command `" + std::string(entry.name) +
                               "`: expected an argument object, found " + std::string(args->type_name()));
    } else {
      try {
        result = run_body(entry, app_, *args, call.open_channel, batch);
      } catch (const std::exception& e) {
        // A command that throws still answers, so the page's promise settles.
        append_app_log(LogLevel::Error, "app", "command " + std::string(entry.name) + " failed: " + e.what());
        result = std::unexpected("command " + std::string(entry.name) + " failed: " + e.what());
      }
    }
  }
  std::string().swap(call.args_json);
  // A shared answer is kept and sending it frees nothing, but the call that
  // made it freed the rows it was made from.
  const auto answer_bytes = [&]() -> std::size_t {
    if (!result) return 0;
    if (auto* text = std::get_if<std::string>(&*result)) return text->size();
    const auto& shared = std::get<SharedText>(*result);
    return shared ? shared->size() : 0;
  };
  large = large || std::chrono::steady_clock::now() - started >= k_long_call || answer_bytes() >= k_large_call_bytes;
  return {std::move(result), large};
}

void Dispatcher::deliver(Call& call, Answer result, bool large) {
  // The allocator keeps the pages of a large call's body and work (tens of
  // MB each, in the arena of the thread that freed them) unless asked to
  // give them back. The pass runs a short while later, when the bridge has
  // sent the answer and freed its body too. Asked before the answer goes:
  // the answer is the last the dispatcher does for a call, so a caller that
  // has it may let the dispatcher go.
  if (large) memory_return_.ask();
  if (!result) {
    // A failed start quotes the core, and the core may quote a credential.
    call.reply(std::unexpected(mask_running_credentials(std::move(result.error()))));
  } else if (auto* shared = std::get_if<SharedText>(&*result)) {
    if (call.reply_shared) {
      call.reply_shared(std::move(*shared));
    } else {
      call.reply((*shared)->joined());
    }
  } else {
    call.reply(std::move(std::get<std::string>(*result)));
  }
}

}  // namespace brevanto::commands
