// What every UI command looks like to the dispatcher: it reads its arguments
// by camelCase key from one JSON object and answers JSON text (a command
// without a result answers "null"), or an error text for the UI.
#pragma once
#include <expected>
#include <string>

namespace brevanto::commands {

using CommandResult = std::expected<std::string, std::string>;

}  // namespace brevanto::commands
