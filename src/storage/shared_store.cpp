#include "storage/shared_store.hpp"

#include "log/app_log.hpp"

namespace brevanto::storage {

std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit,
                                                  const std::filesystem::path& path) {
  auto saved = persist_store_file_text(store_file_text_of(*edit), path);
  if (!saved) {
    edit.discard();
    append_app_log(LogLevel::Error, "storage", "store save failed, change not kept: " + saved.error().message());
  }
  return saved;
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
