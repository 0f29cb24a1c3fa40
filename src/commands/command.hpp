// What every UI command looks like to the dispatcher: it reads its arguments
// by camelCase key from one JSON object and answers JSON text (a command
// without a result answers "null"), or an error text for the UI.
#pragma once
#include <expected>
#include <memory>
#include <string>

namespace brevanto::commands {

using CommandResult = std::expected<std::string, std::string>;

// A large answer kept between calls (the whole node list) is handed out as
// the kept text itself: the bridge sends it as it is, and no call copies it.
using SharedText = std::shared_ptr<const std::string>;
using SharedTextResult = std::expected<SharedText, std::string>;

}  // namespace brevanto::commands
