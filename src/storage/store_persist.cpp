#include "storage/store_persist.hpp"

#include <cerrno>
#include <string>

#include "base/file_io.hpp"
#include "json/parse.hpp"
#include "storage/store_file.hpp"

namespace brevanto::storage {
namespace {

// Far beyond any real store (10,000 nodes take about 10 MiB); a bigger file is
// not ours to copy.
constexpr std::uintmax_t k_max_store_bytes = 1ull << 30;

}  // namespace

std::filesystem::path store_backup_path(const std::filesystem::path& store_path) {
  return store_path.parent_path() / "store.backup.json";
}

std::expected<void, AppError> persist_store(const StoreData& data, const std::filesystem::path& store_path) {
  const auto folder = store_path.parent_path();
  if (!folder.empty()) {
    if (auto made = create_or_repair_private_dir(folder); !made) return std::unexpected(AppError::io(made.error()));
  }
  auto text = store_file_text(data);
  if (!text) return std::unexpected(text.error());

  if (auto current = read_file_limited(store_path, k_max_store_bytes)) {
    // Writing the same bytes again would only turn the backup into a copy of
    // the current state and lose the previous one.
    if (*current == *text) return {};
    if (auto parsed = json::parse_json(*current)) {
      // Decoding only reports what the replaced file holds that we cannot read.
      decode_store_lenient(*parsed);
      if (auto backed_up = write_file_atomic(store_backup_path(store_path), *current); !backed_up)
        return std::unexpected(AppError::io(backed_up.error()));
    }
  }
  if (auto written = write_file_atomic(store_path, *text); !written)
    return std::unexpected(AppError::io(written.error()));
  return {};
}

}  // namespace brevanto::storage
