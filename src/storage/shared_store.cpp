#include "storage/shared_store.hpp"

#include "base/parallel_runs.hpp"
#include "log/app_log.hpp"

namespace brevanto::storage {

namespace {

std::expected<void, AppError> save_text_of_edit(NamedLock<StoreData>::Guard& edit, StoreFileText text,
                                                const std::filesystem::path& path) {
  auto saved = persist_store_file_text(std::move(text), path);
  if (!saved) {
    edit.discard();
    append_app_log(LogLevel::Error, "storage", "store save failed, change not kept: " + saved.error().message());
  }
  return saved;
}

}  // namespace

std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit,
                                                  const std::filesystem::path& path) {
  return save_text_of_edit(edit, store_file_text_of(*edit), path);
}

std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit, const std::filesystem::path& path,
                                                  const BesideWrite& beside) {
  std::optional<StoreFileText> text;
  std::expected<void, AppError> written;
  run_side_by_side(2, [&](std::size_t run) {
    if (run == 0) {
      text.emplace(store_file_text_of(*edit));
    } else {
      written = beside();
    }
  });
  if (!written) {
    edit.discard();
    return written;
  }
  return save_text_of_edit(edit, std::move(*text), path);
}

namespace {
thread_local EditBatch* t_open_batch = nullptr;
}  // namespace

EditBatch::EditBatch(SharedStore shared) : store_(&shared.data), path_(std::move(shared.path)), outer_(t_open_batch) {
  order_.emplace(shared.persistence.lock());
  data_.emplace(shared.data.lock());
  t_open_batch = this;
}

EditBatch::~EditBatch() {
  if (data_) data_->discard();
  data_.reset();
  order_.reset();
  if (t_open_batch == this) t_open_batch = outer_;
}

std::expected<void, AppError> EditBatch::close() {
  if (t_open_batch == this) t_open_batch = outer_;
  std::expected<void, AppError> saved;
  if (data_->unchanged()) {
    data_->discard();
  } else {
    saved = save_edited_version(*data_, path_);
  }
  data_.reset();  // publishes a saved copy
  order_.reset();
  return saved;
}

EditBatch* EditBatch::open_for(const SharedStore& shared) {
  EditBatch* batch = t_open_batch;
  return batch && batch->store_ == &shared.data && batch->data_ ? batch : nullptr;
}

}  // namespace brevanto::storage
