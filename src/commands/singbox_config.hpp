// The configuration preview and generation commands: the configuration the
// selected core would run, shown or written to the active configuration file.
#pragma once
#include <expected>

#include "commands/command.hpp"
#include "domain/app_error.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
}  // namespace brevanto

namespace brevanto::commands {

// Builds from a snapshot of the store and answers the preview; writes nothing.
CommandResult preview_singbox_config(AppState& state, const json::Value& args);
// Builds, writes the active configuration file, then stores the secret it
// carries and a current node when none is set.
CommandResult generate_singbox_config(AppState& state, const json::Value& args);

// What the first generation over a store would save (the controller secret a
// core start would store, the first enabled node as the current one), taken
// once at start instead, so that no generation waits for a save of the whole
// store. Only a store whose generated configuration runs with the secret on
// and that has enabled nodes is settled.
bool generation_choices_unsettled(AppState& state);
// Stores those choices in one save; answers whether it saved. A failed save
// changes nothing, and the first generation then stores them as before.
std::expected<bool, AppError> settle_generation_choices(AppState& state);

}  // namespace brevanto::commands
