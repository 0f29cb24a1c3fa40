// Changing the application settings: a patch applied under the store locks,
// saved, then followed by what the change asks of the rest of the program.
#pragma once
#include <expected>
#include <string>

#include "domain/app_error.hpp"
#include "domain/settings.hpp"
#include "domain/settings_patch.hpp"

namespace brevanto {

class AppState;
namespace storage {
class EditBatch;
}

// Takes store_persistence, then store; applies `patch` to a copy of the
// settings and keeps the copy only when every key passed, so a refused patch
// changes nothing in memory or on disk. Then saves the whole store (also for
// a patch that changed nothing) and answers the settings as saved. A failed
// save answers its error and keeps nothing. Through `batch` the change is
// carried by the batch's save.
std::expected<AppSettings, AppError> apply_settings_patch(AppState& state, const SettingsPatch& patch,
                                                          SettingsPatchEffects& effects,
                                                          storage::EditBatch* batch = nullptr);

// The patch and its follow-up actions through `state.settings_effects`, with
// no lock held: the login start when it changed (its failure is the answer,
// with the settings already saved, and stops the rest), the tray always, the
// window theme when the patch named a theme or else the background when a
// colour changed, and a queued re-apply when needs_rule_apply says so.
// Through `batch` they follow the batch's save. Errors are display texts.
std::expected<AppSettings, std::string> update_settings_task(AppState& state, const SettingsPatch& patch,
                                                             storage::EditBatch* batch = nullptr);

}  // namespace brevanto
