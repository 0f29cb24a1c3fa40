// The subscription commands that need no stored state: parsing a text the
// user pastes to show what it holds, storing nothing.
#pragma once
#include <string_view>

#include "commands/command.hpp"
#include "json/value.hpp"

namespace brevanto {
class AppHandle;
}  // namespace brevanto

namespace brevanto::commands {

// The parse of `text`: the ParsedSubscription as JSON, or the failure's text.
CommandResult parse_subscription_text(std::string_view text);

// `content`: text. Runs at once on the calling thread; holds no lock.
CommandResult parse_subscription_text_command(AppHandle& app, const json::Value& args);

}  // namespace brevanto::commands
