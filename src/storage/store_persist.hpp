// Saving the store. A save never rewrites store.json in place: the new text
// goes to a temporary file that is flushed and renamed over it, and the file
// it replaces is kept as store.backup.json when it still holds a store
// (given that second name as a hard link where the filesystem allows, else
// copied). The backup is put in place only after the new store file stands,
// so a crash or a failed save leaves the old or the new file plus the
// previous readable one, and no temporary file.
//
// Callers that change the store hold the `store_persistence` lock from before
// their edit until the save returns, and save the edited copy of the current
// version (shared_store.hpp), which becomes current only once it is saved.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "storage/data_dir.hpp"
#include "storage/store_data.hpp"
#include "storage/store_file.hpp"

namespace brevanto::storage {

// A store file larger than this is not read.
inline constexpr std::uintmax_t k_max_store_bytes = 1ull << 30;

// store.backup.json beside the store file.
std::filesystem::path store_backup_path(const std::filesystem::path& store_path);

// Writes `data` to `store_path`. The folder is created (0700) when missing;
// files are written with mode 0600, since they hold credentials and the
// controller secret. When the current file already holds exactly the new
// bytes nothing is written, so store.backup.json keeps the state before it.
// Errors: Io (the system's text) or Storage ("serialize store: …"); on error
// store.json is as it was.
std::expected<void, AppError> persist_store(const StoreData& data, const std::filesystem::path& store_path);

// persist_store for a caller that has just read the file at `store_path`:
// `current` holds its bytes, or nothing when there was no readable file, and
// the file is not read again.
std::expected<void, AppError> persist_store_replacing(const StoreData& data, const std::filesystem::path& store_path,
                                                      std::optional<std::string_view> current);

// persist_store and persist_store_replacing for `text`, already made by
// store_file_text from a store whose held-back items are `held`.
std::expected<void, AppError> persist_store_text(std::string_view text, const HeldBackItems& held,
                                                 const std::filesystem::path& store_path);
std::expected<void, AppError> persist_store_text_replacing(std::string_view text, const HeldBackItems& held,
                                                           const std::filesystem::path& store_path,
                                                           std::optional<std::string_view> current);

// The text of a store file made from the data (store_file_text) with the
// held-back items the save reports, taken while the data is held so that the
// save itself needs no copy of the data.
struct StoreFileText {
  std::expected<StoreText, AppError> text;
  HeldBackItems held;
};
StoreFileText store_file_text_of(const StoreData& data);

// persist_store for such a text.
std::expected<void, AppError> persist_store_file_text(StoreFileText text, const std::filesystem::path& store_path);

// Tells the saves that `bytes` now lie at `store_path` and that a decode of
// them logs `warnings`: a save replacing exactly those bytes repeats the
// warnings without parsing the file. persist_store calls it for what it writes.
void remember_store_file(const std::filesystem::path& store_path, std::string_view bytes,
                         std::vector<std::string> warnings);

}  // namespace brevanto::storage
