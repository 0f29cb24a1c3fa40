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

}  // namespace brevanto::storage
