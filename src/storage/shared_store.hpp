// The store as the running program shares it, and the one way to change it.
//
// A change holds `store_persistence` from before the edit until the file is
// written, so saves run one at a time and in the order of the edits, and each
// save holds every earlier change. The edit works on its own copy of the
// current version (store_versions.hpp); the file's text is made from that
// copy, and only once the file is written does the copy become the current
// version. So a failed save leaves the store as it was: memory, the file and
// the command's answer agree that nothing changed, and a retry is a first
// try. Readers take the current version and never wait for an edit or the
// disk. An edit that fails has changed nothing (its copy is dropped), and
// nothing is written.
//
// An edit that throws publishes nothing and leaves both locks poisoned: the
// next taker logs that and goes on with the current version.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "domain/app_error.hpp"
#include "storage/named_lock.hpp"
#include "storage/store_data.hpp"
#include "storage/store_persist.hpp"
#include "storage/store_versions.hpp"

namespace brevanto::storage {

// The two locks and the file of the shared store. Locks are taken in the order
// `store_persistence`, then `store`.
struct SharedStore {
  NamedLock<StoreData>& data;
  NamedLock<>& persistence;
  std::filesystem::path path;  // store.json
};

template <class Edit>
concept StoreEdit = requires(Edit edit, StoreData& data) {
  { std::invoke(edit, data).error() } -> std::convertible_to<AppError>;
};

// Writes the edited copy held by `edit` to `path`; on failure the copy is
// dropped (the current version stays) and the failure is logged.
std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit,
                                                  const std::filesystem::path& path);

// A file a change promises beside the store (a subscription's text), written
// once the edit has succeeded; its error keeps nothing of the change.
using BesideWrite = std::function<std::expected<void, AppError>()>;

// As save_edited_version, with `beside` written while the store's text is
// made: the store is saved only after `beside` succeeded, so the file is on
// disk before the store that names it.
std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit, const std::filesystem::path& path,
                                                  const BesideWrite& beside);

// Edits that one save carries: while a batch is open on a thread, the
// mutate_store calls of that thread for its store apply their edit to the
// batch's copy, one after another, and answer without saving; close() saves
// the copy that holds them all and only then makes it current. So none of
// them is kept unless the save that holds it succeeded, and when that save
// fails none is. An edit that fails (or throws) leaves the copy as it found
// it, as a lone edit leaves the store. The batch holds `store_persistence`
// and `store` from its opening to its close: only edits that take no other
// lock belong in one.
class EditBatch {
 public:
  explicit EditBatch(SharedStore shared);
  EditBatch(const EditBatch&) = delete;
  EditBatch& operator=(const EditBatch&) = delete;
  // Drops what close() did not save.
  ~EditBatch();

  // Saves the copy (when the edits changed it) and makes it current; on
  // failure the copy is dropped. The batch is closed either way.
  std::expected<void, AppError> close();

  // The batch open on this thread for `shared`'s store, if any.
  static EditBatch* open_for(const SharedStore& shared);

  template <class Edit>
  auto apply(Edit&& edit) -> std::invoke_result_t<Edit, StoreData&> {
    StoreData& copy = **data_;
    struct Restore {
      StoreData& copy;
      StoreData before;
      bool kept = false;
      ~Restore() {
        if (!kept) copy = std::move(before);
      }
    } restore{copy, copy};
    auto result = std::invoke(std::forward<Edit>(edit), copy);
    restore.kept = result.has_value();
    return result;
  }

 private:
  const NamedLock<StoreData>* store_;
  std::filesystem::path path_;
  std::optional<NamedLock<>::Guard> order_;
  std::optional<NamedLock<StoreData>::Guard> data_;
  EditBatch* outer_;
};

// As mutate_store, for a change that also promises a file of its own:
// `beside` writes it once the edit has succeeded, side by side with the
// making of the store's text (a pasted list's text is megabytes to write and
// flush), and the store is saved only after the file is written. When
// `beside` fails the edit is dropped and its error answered; when the save
// fails after it, the caller puts the file back, as it would had it written
// the file within the edit. In a batch the file is written at once and its
// failure undoes the edit in the batch's copy. An empty `beside` writes
// nothing.
template <StoreEdit Edit>
auto mutate_store_beside(SharedStore shared, Edit&& edit, const BesideWrite& beside)
    -> std::invoke_result_t<Edit, StoreData&> {
  using Result = std::invoke_result_t<Edit, StoreData&>;
  const auto write_beside = [&]() -> std::expected<void, AppError> {
    if (beside) return beside();
    return {};
  };
  if (EditBatch* batch = EditBatch::open_for(shared)) {
    return batch->apply([&](StoreData& data) -> Result {
      auto result = std::invoke(edit, data);
      if (!result) return result;
      if (auto written = write_beside(); !written) return std::unexpected(written.error());
      return result;
    });
  }
  auto order = shared.persistence.lock();
  auto data = shared.data.lock();
  auto result = std::invoke(std::forward<Edit>(edit), *data);
  if (!result) {
    data.discard();
    return result;
  }
  if (data.unchanged()) {
    data.discard();
    if (auto written = write_beside(); !written) return std::unexpected(written.error());
    return result;
  }
  if (auto saved = save_edited_version(data, shared.path, beside); !saved) return std::unexpected(saved.error());
  return result;
}

// Runs `edit` (StoreData& -> std::expected<T, AppError>) on a copy of the
// current version under both locks and, when it succeeds, saves the copy and
// makes it current. Answers the edit's result, its error, or the save's
// error; after an error the store is as it was. An edit that left its copy
// as it found it saves nothing and publishes nothing.
template <StoreEdit Edit>
auto mutate_store(SharedStore shared, Edit&& edit) -> std::invoke_result_t<Edit, StoreData&> {
  return mutate_store_beside(std::move(shared), std::forward<Edit>(edit), BesideWrite{});
}

// As mutate_store, for an edit that answers whether it changed the data
// (StoreData& -> std::expected<bool, AppError>): an edit that changed nothing
// saves nothing and publishes nothing, so a pass that usually finds all in
// order (at every start) never writes out and compares a large store.
// Answers the edit's answer, its error, or the save's error.
template <class Edit>
std::expected<bool, AppError> mutate_store_if_changed(SharedStore shared, Edit&& edit) {
  if (EditBatch* batch = EditBatch::open_for(shared)) {
    return batch->apply([&](StoreData& data) -> std::expected<bool, AppError> { return std::invoke(edit, data); });
  }
  auto order = shared.persistence.lock();
  auto data = shared.data.lock();
  std::expected<bool, AppError> changed = std::invoke(std::forward<Edit>(edit), *data);
  if (!changed || !*changed) {
    data.discard();
    return changed;
  }
  if (auto saved = save_edited_version(data, shared.path); !saved) return std::unexpected(saved.error());
  return changed;
}

}  // namespace brevanto::storage
