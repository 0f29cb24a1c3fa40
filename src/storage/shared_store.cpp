#include "storage/shared_store.hpp"

#include <utility>
#include <vector>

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
  return save_edited_version(edit, path, BesideWrite{});
}

std::expected<void, AppError> save_edited_version(NamedLock<StoreData>::Guard& edit, const std::filesystem::path& path,
                                                  const BesideWrite& beside) {
  const StoreData& data = *std::as_const(edit);
  std::optional<StoreFileText> text;
  std::expected<void, AppError> written;
  StoreVersion copy;
  NamedLock<StoreData>::OnPublish keep;
  // Side by side with the making of the store's text: the file promised
  // beside it, and what readers will ask of the new version, made from a
  // copy. The copy shares the nodes, a count per node; it is taken first,
  // as those counts lie beside the nodes the text is made from.
  std::vector<std::function<void()>> steps{[&] { text.emplace(store_file_text_of(data)); }};
  if (beside) steps.emplace_back([&] { written = beside(); });
  // Only a help: a reader makes what it finds missing, so a failure here
  // leaves the save as it is.
  const auto helping = [](const std::function<void()>& work) {
    try {
      work();
    } catch (const std::exception& e) {
      append_app_log(LogLevel::Warn, "storage", std::string("answers of the new store version not made: ") + e.what());
    }
  };
  const auto* prepare = edit.prepare();
  if (prepare) helping([&] { copy = std::make_shared<const StoreData>(data); });
  if (copy) steps.emplace_back([&] { helping([&] { keep = (*prepare)(copy); }); });
  run_side_by_side(steps.size(), [&](std::size_t step) { steps[step](); });
  if (!written) {
    edit.discard();
    return written;
  }
  auto saved = save_text_of_edit(edit, std::move(*text), path);
  if (saved && keep) edit.on_publish(std::move(keep), std::move(copy));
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
