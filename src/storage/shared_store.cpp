#include "storage/shared_store.hpp"

#include <exception>
#include <string>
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

EditBatch::EditBatch(SharedStore shared) : shared_(std::move(shared)) { shared_.batch = nullptr; }

EditBatch::~EditBatch() {
  data_.reset();
  order_.reset();
}

void EditBatch::open() {
  order_.emplace(shared_.persistence.lock());
  data_.emplace(shared_.data.lock());
}

void EditBatch::begin_change() { changes_.emplace_back(); }

EditBatch::Change& EditBatch::current_change() {
  if (changes_.empty()) changes_.emplace_back();
  return changes_.back();
}

void EditBatch::after_save(Step step) { current_change().steps.push_back(std::move(step)); }

void EditBatch::if_not_saved(Undo undo) { current_change().undos.push_back(std::move(undo)); }

EditBatch::Closed EditBatch::close() {
  Closed closed;
  if (data_ && !data_->unchanged()) {
    closed.saved = save_edited_version(*data_, shared_.path);
    if (closed.saved) data_->commit();
  }
  data_.reset();
  order_.reset();
  auto changes = std::exchange(changes_, {});
  closed.failures.resize(changes.size());
  // What runs here runs for every change of the batch: one that throws
  // ends its own change, never the answers of the others.
  if (!closed.saved) {
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
      for (auto undo = change->undos.rbegin(); undo != change->undos.rend(); ++undo) {
        try {
          (*undo)();
        } catch (const std::exception& e) {
          append_app_log(LogLevel::Error, "storage", std::string("not put back after a failed save: ") + e.what());
        }
      }
    }
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (changes[i].edited) closed.failures[i] = format_app_error(closed.saved.error());
    return closed;
  }
  for (std::size_t i = 0; i < changes.size(); ++i) {
    for (const auto& step : changes[i].steps) {
      std::expected<void, std::string> done;
      try {
        done = step();
      } catch (const std::exception& e) {
        append_app_log(LogLevel::Error, "storage", std::string("work after a save failed: ") + e.what());
        done = std::unexpected(std::string("failed after the save: ") + e.what());
      }
      if (!done) {
        closed.failures[i] = std::move(done.error());
        break;
      }
    }
  }
  return closed;
}

void after_save(const SharedStore& shared, std::function<void()> work) {
  if (!shared.batch) return work();
  shared.batch->after_save([work = std::move(work)]() -> std::expected<void, std::string> {
    work();
    return {};
  });
}

std::expected<void, std::string> after_save_checked(const SharedStore& shared, EditBatch::Step step) {
  if (!shared.batch) return step();
  shared.batch->after_save(std::move(step));
  return {};
}

void if_not_saved(const SharedStore& shared, EditBatch::Undo undo) {
  if (shared.batch) shared.batch->if_not_saved(std::move(undo));
}

}  // namespace brevanto::storage
