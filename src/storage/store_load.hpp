// Loading the store at start-up: the step whose failure stops start-up with
// the fatal dialog. Answers the data to keep in memory, or the reason the
// store cannot be used (the program then writes nothing).
#pragma once
#include <expected>
#include <filesystem>

#include "domain/app_error.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

std::expected<StoreData, AppError> load_store(const std::filesystem::path& data_dir);

}  // namespace brevanto::storage
