// The configuration preview and generation commands: the configuration the
// selected core would run, shown or written to the active configuration file.
#pragma once
#include "commands/command.hpp"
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

}  // namespace brevanto::commands
