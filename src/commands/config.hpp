// The settings commands: reading the whole settings record and patching it.
#pragma once
#include <expected>
#include <string>

#include "commands/command.hpp"
#include "domain/settings_patch.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// Reads the patch keys (camelCase) in their fixed order; absent or null
// leaves a key out. The first value of the wrong type fails with the
// dispatcher's argument error naming that key.
std::expected<SettingsPatch, std::string> read_settings_patch(const json::Value& args);

// The settings as held now, as compact JSON text.
CommandResult get_settings(AppState& state, const json::Value& args);
// Applies the patch, saves, runs the follow-up actions and answers the
// settings after the change; errors are display texts.
CommandResult update_settings(AppState& state, const json::Value& args, storage::EditBatch* batch = nullptr);

}  // namespace brevanto::commands
