// The configuration preview and generation commands: the configuration the
// selected core would run, shown or written to the active configuration file.
#pragma once
#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppState;
struct StoreData;
}  // namespace brevanto

namespace brevanto::commands {

// Builds from a snapshot of the store and answers the preview; writes nothing.
CommandResult preview_singbox_config(AppState& state, const json::Value& args);
// Builds, writes the active configuration file, then stores the secret it
// carries and a current node when none is set.
CommandResult generate_singbox_config(AppState& state, const json::Value& args);

// What the first generation over a store would save (the controller secret a
// core start would store, the first enabled node as the current one), taken
// by start-up instead, into the store it loaded before the load's own save,
// so that no generation waits for a save of the whole store and the start
// saves once. Only a store whose generated configuration runs with the
// secret on and that has enabled nodes is settled. Answers whether `data`
// changed.
bool settle_generation_choices(StoreData& data);

}  // namespace brevanto::commands
