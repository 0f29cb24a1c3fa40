// What every UI command looks like to the dispatcher: it reads its arguments
// by camelCase key from one JSON object and answers JSON text (a command
// without a result answers "null"), or an error text for the UI.
#pragma once
#include <expected>
#include <memory>
#include <string>

#include "base/piece_text.hpp"

namespace brevanto::storage {
class EditBatch;
}

namespace brevanto::commands {

// The edits (every command that changes the store) take the EditBatch whose
// save carries them as their last argument; without one, each change saves
// on its own.
using CommandResult = std::expected<std::string, std::string>;

// A large answer kept between calls (the whole node list) is handed out as
// the kept text itself, in its pieces: the bridge sends them as they are, and
// no call copies them.
using SharedText = std::shared_ptr<const PieceText>;
using SharedTextResult = std::expected<SharedText, std::string>;

}  // namespace brevanto::commands
