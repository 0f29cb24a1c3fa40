#include "storage/store_persist.hpp"

namespace brevanto {

std::expected<void, AppError> persist_store(const StoreData&, const std::filesystem::path&) { return {}; }

}  // namespace brevanto
