// The shell's stand-in for the store loader, replaced by the persistent
// store's load, recovery and migrations. It keeps the one rule start-up
// depends on: a store file that exists but cannot be read stops start-up,
// while a missing one starts from defaults. It never writes.
#include "storage/store_load.hpp"

#include <system_error>

#include "base/file_io.hpp"

namespace brevanto::storage {

std::expected<StoreData, AppError> load_store(const std::filesystem::path& data_dir) {
  const auto path = data_dir / "data" / "store.json";
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) return std::unexpected(app_error_from_io(ec));
  if (present) {
    auto text = read_file_limited(path, std::uintmax_t{256} << 20);
    if (!text) return std::unexpected(AppError::io(text.error()));
  }
  return StoreData{};
}

}  // namespace brevanto::storage
