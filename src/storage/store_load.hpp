// Start-up's store step: whatever lies in the `data` folder becomes one usable
// store. A missing, unparsable or subscription-less file is recovered from the
// store's own backups or replaced by the default store (an unparsable file is
// always copied aside first); then the data is repaired, upgraded to the
// current schema and written back. Only a store file that cannot be read at
// all (other than a missing one), or an unparsable one that cannot be copied
// aside, stops start-up, and then nothing is written.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/app_error.hpp"
#include "storage/store_data.hpp"
#include "storage/store_migrate.hpp"

namespace brevanto::storage {

// A decoded backup with the bytes and path it came from.
struct RecoveryCandidate {
  StoreData data;
  std::string bytes;
  std::filesystem::path path;
};

// store.backup.json, then the "store.corrupt-" copies newest first (entries
// whose time cannot be read last).
std::vector<std::filesystem::path> list_store_backups(const std::filesystem::path& store_path);
// The first candidate that parses and has at least one subscription.
std::optional<RecoveryCandidate> find_backup_with_subscriptions(const std::filesystem::path& store_path);
// That, else the first candidate that parses at all.
std::optional<RecoveryCandidate> recover_store_from_backups(const std::filesystem::path& store_path);

// Start-up work on the loaded store that would otherwise save it again at
// once: it runs before the load's save, so one save holds both.
using LoadedStoreStep = std::function<void(StoreData&)>;

// The writes that end a load. The store in memory is final when the load
// returns; these bring store.json up to it (leaving it alone when it already
// holds exactly that text) and leave store.backup.json holding the file the
// load read, so start-up may make them once the program serves, as long as
// no other save comes first.
struct LoadSave {
  std::filesystem::path store_path;
  // store.json as the load read it; none when there was no file.
  std::optional<std::string> replaced;
  // `replaced` was a readable store, not a damaged file set aside.
  bool replaced_is_store = false;
  // The store in memory is that file's own: no backup and no defaults stand
  // in its place.
  bool from_file = false;
  // The text of the load's own save when the version 12 step changed the
  // store after it: store.json is then written twice, the second save backing
  // up the first.
  std::optional<std::string> before_upgrade;
};

struct LoadedStore {
  StoreData data;
  LoadSave save;
};

// Makes the writes a load left, for `data`, the store as the load returned
// it (or as it is now, when nothing else has saved since). Failures only
// cost the save: the next change writes again.
void finish_load_save(const LoadSave& save, const StoreData& data);
// The same for the store's text (store_file_text of it) and its held-back
// items, for a caller that makes the text while it holds the store.
void finish_load_save(const LoadSave& save, const std::expected<std::string, AppError>& text,
                      const HeldBackItems& held);

// Loads, recovers, repairs and upgrades the store (all but the version 12
// and 13 steps), makes the pre-upgrade copies and runs `before_save`, leaving the
// save to the caller. Fails only with Io.
std::expected<LoadedStore, AppError> load_store_unsaved(const std::filesystem::path& store_path,
                                                        const LoadedStoreStep& before_save = {});

// load_store_unsaved, then its save.
std::expected<StoreData, AppError> load_store(const std::filesystem::path& store_path,
                                              const LoadedStoreStep& before_save = {});

// The raw text of each subscription for the version 12 step: its stored text
// file, else its pasted or custom configuration text.
SubscriptionTexts subscription_texts_for_upgrade(const StoreData& store, const std::filesystem::path& data_dir);

// The whole store side of start-up: load_store on `data/store.json` of the
// data directory, then the version 12 and 13 steps, `before_save` and the
// save.
std::expected<StoreData, AppError> load_app_store(const std::filesystem::path& data_dir,
                                                  const LoadedStoreStep& before_save = {});
// The same with every write left to the caller's finish_load_save.
std::expected<LoadedStore, AppError> load_app_store_unsaved(const std::filesystem::path& data_dir,
                                                            const LoadedStoreStep& before_save = {});

}  // namespace brevanto::storage
