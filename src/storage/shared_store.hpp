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
#include <vector>

#include "domain/app_error.hpp"
#include "storage/named_lock.hpp"
#include "storage/store_data.hpp"
#include "storage/store_persist.hpp"
#include "storage/store_versions.hpp"

namespace brevanto::storage {

class EditBatch;

// The two locks and the file of the shared store. Locks are taken in the order
// `store_persistence`, then `store`.
struct SharedStore {
  NamedLock<StoreData>& data;
  NamedLock<>& persistence;
  std::filesystem::path path;  // store.json
  // The batch whose one save carries the changes made through this; none:
  // each change is saved on its own.
  EditBatch* batch = nullptr;
};

template <class Edit>
concept StoreEdit = requires(Edit edit, StoreData& data) {
  { std::invoke(edit, data).error() } -> std::convertible_to<AppError>;
};

// Writes the edited copy held by `edit` to `path`; on failure the copy is
// dropped (the current version stays) and the failure is logged. The caller
// commits the edit once this succeeded.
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

// Changes that one save carries, each a call of mutate_store (or its kin)
// through store(). Each edit is applied to the batch's copy, one after
// another, and answered without saving; close() saves the copy that holds
// them all and only then makes it current. So none of them is kept unless
// the save that holds it succeeded, and when that save fails none is. An
// edit that fails (or throws) leaves the copy as it found it, as a lone edit
// leaves the store. The batch takes `store_persistence` and `store` when its
// first edit comes and holds them to its close: what a change does beyond
// the store waits for the save, as steps handed to after_save. Its edits
// and its close run on one thread, as the locks must be released by the
// thread that took them (the edit lane's turns keep their blocking steps
// in place for this).
class EditBatch {
 public:
  // What follows a change once the save that carries it is done, with no
  // lock held; a failure's text is that change's answer.
  using Step = std::function<std::expected<void, std::string>()>;
  // What puts back a change's work beside the store when the save fails.
  using Undo = std::function<void()>;
  // The batch's outcome: the save's, and for each change (in the order
  // begin_change started them) its failure, if any: the save's, for a
  // change with an edit the save was to carry, or that of its steps.
  struct Closed {
    std::expected<void, AppError> saved;
    std::vector<std::optional<std::string>> failures;
  };

  explicit EditBatch(SharedStore shared);
  EditBatch(const EditBatch&) = delete;
  EditBatch& operator=(const EditBatch&) = delete;
  // Drops what close() did not save; no step runs.
  ~EditBatch();

  // The store as the batch's changes reach it.
  SharedStore store() { return {shared_.data, shared_.persistence, shared_.path, this}; }

  // Starts the next change: the steps and undos handed in from now on are its.
  void begin_change();
  void after_save(Step step);
  void if_not_saved(Undo undo);

  // Saves the copy (when the edits changed it) and makes it current; on
  // failure the copy is dropped and every undo runs, last first. Then, with
  // the locks released, each change's steps run in order, a change's first
  // failure ending its own. The batch is closed either way.
  Closed close();

  template <class Edit>
  auto apply(Edit&& edit) -> std::invoke_result_t<Edit, StoreData&> {
    if (!data_) open();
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
    if (restore.kept) current_change().edited = true;
    return result;
  }

 private:
  struct Change {
    bool edited = false;  // an edit of it went into the copy
    std::vector<Step> steps;
    std::vector<Undo> undos;
  };
  void open();
  Change& current_change();

  SharedStore shared_;
  std::optional<NamedLock<>::Guard> order_;
  std::optional<NamedLock<StoreData>::Guard> data_;
  std::vector<Change> changes_;
};

// Runs `work` at once for a change saved on its own; in a batch, once the
// batch's save is done, and never when it fails.
void after_save(const SharedStore& shared, std::function<void()> work);
// As after_save, for work whose failure is the change's answer: alone it is
// answered at once; in a batch, success now and the failure (if any) as the
// change's answer after the save.
std::expected<void, std::string> after_save_checked(const SharedStore& shared, EditBatch::Step step);
// In a batch, runs `undo` when the batch's save fails; a change saved on its
// own has been answered its save's outcome already, so nothing is kept.
void if_not_saved(const SharedStore& shared, EditBatch::Undo undo);

// As mutate_store, for a change that also promises a file of its own:
// `beside` writes it once the edit has succeeded, side by side with the
// making of the store's text (a pasted list's text is megabytes to write and
// flush), and the store is saved only after the file is written. When
// `beside` fails the edit is dropped and its error answered; when the save
// fails after it, the caller puts the file back, as it would had it written
// the file within the edit. In a batch the file is written at once and its
// failure undoes the edit in the batch's copy; a failure of the batch's save
// is met by the caller's if_not_saved. An empty `beside` writes nothing.
template <StoreEdit Edit>
auto mutate_store_beside(SharedStore shared, Edit&& edit, const BesideWrite& beside)
    -> std::invoke_result_t<Edit, StoreData&> {
  using Result = std::invoke_result_t<Edit, StoreData&>;
  const auto write_beside = [&]() -> std::expected<void, AppError> {
    if (beside) return beside();
    return {};
  };
  if (shared.batch) {
    return shared.batch->apply([&](StoreData& data) -> Result {
      auto result = std::invoke(edit, data);
      if (!result) return result;
      if (auto written = write_beside(); !written) return std::unexpected(written.error());
      return result;
    });
  }
  auto order = shared.persistence.lock();
  auto data = shared.data.lock();
  auto result = std::invoke(std::forward<Edit>(edit), *data);
  if (!result) return result;
  if (data.unchanged()) {
    if (auto written = write_beside(); !written) return std::unexpected(written.error());
    return result;
  }
  if (auto saved = save_edited_version(data, shared.path, beside); !saved) return std::unexpected(saved.error());
  data.commit();
  return result;
}

// Runs `edit` (StoreData& -> std::expected<T, AppError>) on a copy of the
// current version under both locks and, when it succeeds, saves the copy and
// makes it current. Answers the edit's result, its error, or the save's
// error; after an error the store is as it was. An edit that left its copy
// as it found it saves nothing and publishes nothing. Through a batch's
// store() the edit goes into the batch, whose close() saves it.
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
  if (shared.batch) {
    return shared.batch->apply([&](StoreData& data) -> std::expected<bool, AppError> { return std::invoke(edit, data); });
  }
  auto order = shared.persistence.lock();
  auto data = shared.data.lock();
  std::expected<bool, AppError> changed = std::invoke(std::forward<Edit>(edit), *data);
  if (!changed || !*changed) return changed;
  if (auto saved = save_edited_version(data, shared.path); !saved) return std::unexpected(saved.error());
  data.commit();
  return changed;
}

}  // namespace brevanto::storage
