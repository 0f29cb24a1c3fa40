// Saving the store. Callers that change the store hold `store_persistence`
// from before their edit until the save returns, take `store` only for the
// edit and the copy, and pass that copy here after releasing `store`.
//
// The shell's stand-in until the persistent store replaces this file: its
// loader reads nothing from store.json, so writing the in-memory settings
// over that file would lose the user's data. It writes nothing.
#pragma once
#include <expected>
#include <filesystem>

#include "domain/app_error.hpp"
#include "storage/store_data.hpp"

namespace brevanto {

std::expected<void, AppError> persist_store(const StoreData& data, const std::filesystem::path& store_path);

}  // namespace brevanto
