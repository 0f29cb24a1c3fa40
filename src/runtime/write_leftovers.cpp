/*
 * Clears what interrupted writes left in the data directory, taking the folders from one list and
 * then looking through the configurations' folder for chain diagnosis documents.
 */
#include "runtime/write_leftovers.hpp"

#include "base/file_io.hpp"
#include "config/hop_chains.hpp"

namespace brevanto::runtime {

std::vector<std::filesystem::path> atomic_write_folders(const std::filesystem::path& data_dir) {
  return {data_dir,
          data_dir / "data",
          data_dir / "data" / "rules",
          data_dir / "subscriptions",
          data_dir / "config",
          data_dir / "config" / "backup",
          data_dir / "bin"};
}

void remove_leftover_write_temporaries(const std::filesystem::path& data_dir) {
  for (const auto& folder : atomic_write_folders(data_dir)) remove_stale_temporaries_in(folder);
  std::error_code ec;
  // With the error code, a config folder that can't be opened yields an empty loop instead of an
  // exception.
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "config", ec)) {
    if (config::is_chain_diagnosis_document_name(entry.path().filename().string()) && entry.is_regular_file(ec)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

}  // namespace brevanto::runtime
