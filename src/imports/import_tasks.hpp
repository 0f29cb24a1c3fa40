// The blocking bodies of the subscription imports, one per kind of source.
// The command gathers the inputs, hands them over (the body owns them) and
// awaits the body on the blocking pool; storing the outcome stays with the
// command. Bodies share nothing, log nothing themselves and hold no lock, so
// several may run at once. The first four answer a failure as its message
// text, the text a command shows; the fetched-body one keeps the AppError.
#pragma once
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "domain/app_error.hpp"
#include "domain/node_draft.hpp"
#include "imports/import.hpp"

namespace brevanto::imports {

using ImportTaskResult = std::expected<ImportOutcome, std::string>;

ImportTaskResult import_local_config_blocking(std::filesystem::path path, std::optional<std::string> name,
                                              std::optional<std::string> id, const Clock& clock = system_clock());

ImportTaskResult import_single_node_blocking(std::optional<std::string> name, std::optional<std::string> uri,
                                             std::optional<ManualNodeDraft> form, std::optional<std::string> id,
                                             const Clock& clock = system_clock());

ImportTaskResult import_subscription_text_blocking(std::string_view text, std::optional<std::string> name,
                                                   std::optional<std::string> id, const Clock& clock = system_clock());
// With the id answered by `id_beside` side by side with the parse, the text
// kept by the caller (import_subscription_text).
ImportTaskResult import_subscription_text_blocking(std::string_view text, std::optional<std::string> name,
                                                   const std::function<std::string()>& id_beside,
                                                   const Clock& clock = system_clock());

ImportTaskResult import_custom_config_blocking(std::string text, std::optional<std::string> name,
                                               std::optional<std::string> id, const Clock& clock = system_clock());

// A body fetched from `url`, under the name the fetch settled on. Information
// nodes are dropped; the traffic record takes the figures of the body's
// leading comment lines first and those of the information nodes where the
// comment gives none. A parse failure comes back unchanged; the figures read
// from the comment are dropped with it.
std::expected<ImportOutcome, AppError> import_fetched_subscription_blocking(std::string body, std::string name,
                                                                            std::string url,
                                                                            std::optional<std::string> id,
                                                                            const Clock& clock = system_clock());

}  // namespace brevanto::imports
