// The store as the running program shares it, and the one way to change it.
//
// A change holds `store_persistence` from before the edit until the file is
// written, so saves run one at a time and in the order of the edits, and each
// save holds every earlier change. `store` is held only while the edit runs and
// the file's text is made from the data (no copy of a large store is taken
// only to be written out and freed), so readers never wait for the disk. An edit that fails has
// changed nothing (every edit checks before it changes), and nothing is written.
//
// An edit that throws leaves both locks poisoned: the next taker logs that and
// goes on with the data as the edit left it.
#pragma once
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "domain/app_error.hpp"
#include "storage/named_lock.hpp"
#include "storage/store_data.hpp"
#include "storage/store_persist.hpp"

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

// Runs `edit` (StoreData& -> std::expected<T, AppError>) under both locks and,
// when it succeeds, saves a copy of the data after releasing `store`. Answers
// the edit's result, its error, or the save's error; after a failed save the
// change stays in memory and the next successful save writes it.
template <StoreEdit Edit>
auto mutate_store(SharedStore shared, Edit&& edit) -> std::invoke_result_t<Edit, StoreData&> {
  auto order = shared.persistence.lock();
  std::optional<StoreFileText> text;
  auto result = [&] {
    auto data = shared.data.lock();
    auto edited = std::invoke(std::forward<Edit>(edit), *data);
    if (edited) text.emplace(store_file_text_of(*data));
    return edited;
  }();
  if (!result) return result;
  if (auto saved = persist_store_file_text(std::move(*text), shared.path); !saved)
    return std::unexpected(saved.error());
  return result;
}

// As mutate_store, for an edit that answers whether it changed the data
// (StoreData& -> std::expected<bool, AppError>): an edit that changed nothing
// saves nothing, so a pass that usually finds all in order (at every start)
// never copies, writes out and compares a large store. Answers the edit's
// answer, its error, or the save's error.
template <class Edit>
std::expected<bool, AppError> mutate_store_if_changed(SharedStore shared, Edit&& edit) {
  auto order = shared.persistence.lock();
  std::optional<StoreFileText> text;
  std::expected<bool, AppError> changed = [&] {
    auto data = shared.data.lock();
    std::expected<bool, AppError> edited = std::invoke(std::forward<Edit>(edit), *data);
    if (edited && *edited) text.emplace(store_file_text_of(*data));
    return edited;
  }();
  if (!changed || !*changed) return changed;
  if (auto saved = persist_store_file_text(std::move(*text), shared.path); !saved)
    return std::unexpected(saved.error());
  return changed;
}

}  // namespace brevanto::storage
