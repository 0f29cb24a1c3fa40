// The subscription commands: parsing a pasted text for a preview; listing,
// reading, adding, editing, refreshing, activating and removing stored
// subscriptions; mix mode and the runtime source. Entries read their
// arguments, run the work in subscription_tasks.hpp and shape the answer.
#pragma once
#include <string_view>

#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
class AppState;
class ProxyControl;
}  // namespace brevanto

namespace brevanto::commands {

// The parse of `text`: the ParsedSubscription as JSON, or the failure's text.
CommandResult parse_subscription_text(std::string_view text);

// `content`: text. Runs at once on the calling thread; holds no lock.
CommandResult parse_subscription_text_command(AppHandle& app, const json::Value& args);

// Reading.
CommandResult list_subscriptions(AppState& state, const json::Value& args);
CommandResult list_subscription_urls(AppState& state, const json::Value& args);
CommandResult get_subscription(AppState& state, const json::Value& args);
CommandResult get_subscription_raw_config(AppState& state, const json::Value& args);
CommandResult get_subscription_core_support(AppState& state, const json::Value& args);
CommandResult list_subscription_nodes(AppState& state, const json::Value& args);
// `path`: trimmed; at most 8 MiB of UTF-8 text.
CommandResult read_import_file(AppState& state, const json::Value& args);

// Adding, editing, refreshing: each answers the ImportResult.
CommandResult add_subscription_url(AppState& state, const json::Value& args);
CommandResult add_subscription_file(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult add_subscription_text(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult add_subscription_node(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult add_subscription_custom(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult refresh_subscription(AppState& state, const json::Value& args);
CommandResult update_subscription(AppState& state, const json::Value& args);

// Changing which subscriptions feed the core. A re-apply is queued only when
// the enabled set changed and `proxy` reports a running core.
CommandResult activate_subscription(AppState& state, ProxyControl& proxy, const json::Value& args,
                    storage::EditBatch* batch = nullptr);
CommandResult remove_subscription(AppState& state, ProxyControl& proxy, const json::Value& args,
                    storage::EditBatch* batch = nullptr);
CommandResult set_mix_mode(AppState& state, ProxyControl& proxy, const json::Value& args,
                    storage::EditBatch* batch = nullptr);
// Stores the choice, then restarts a running core; answers the settings read after.
CommandResult set_runtime_source(AppState& state, ProxyControl& proxy, const json::Value& args);

// The dispatcher's entries of the four above.
CommandResult activate_subscription_command(AppHandle& app, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult remove_subscription_command(AppHandle& app, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_mix_mode_command(AppHandle& app, const json::Value& args, storage::EditBatch* batch = nullptr);
CommandResult set_runtime_source_command(AppHandle& app, const json::Value& args);

}  // namespace brevanto::commands
