#include "storage/store_persist.hpp"

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "log/app_log.hpp"
#include "storage/store_file.hpp"

namespace brevanto::storage {
namespace {

// Far beyond any real store (10,000 nodes take about 10 MiB); a bigger file is
// not ours to copy.
constexpr std::uintmax_t k_max_store_bytes = 1ull << 30;

// The file this process last read or wrote at a store path, by length and
// hash, with the warnings a decode of it logs. A save that replaces that file
// repeats them from here instead of parsing it again.
struct KnownFile {
  std::filesystem::path path;
  std::size_t size = 0;
  std::size_t hash = 0;
  std::vector<std::string> warnings;
};

// A program has one store; tests and benchmarks use a few at a time.
constexpr std::size_t k_known_files_kept = 8;

std::mutex g_known_mutex;
std::vector<KnownFile> g_known_files;

std::size_t hash_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

std::optional<std::vector<std::string>> known_warnings(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(g_known_mutex);
  for (const auto& known : g_known_files) {
    if (known.path != path) continue;
    if (known.size != bytes.size() || known.hash != hash_of(bytes)) return std::nullopt;
    return known.warnings;
  }
  return std::nullopt;
}

}  // namespace

void remember_store_file(const std::filesystem::path& store_path, std::string_view bytes,
                         std::vector<std::string> warnings) {
  KnownFile known{store_path, bytes.size(), hash_of(bytes), std::move(warnings)};
  std::lock_guard lock(g_known_mutex);
  std::erase_if(g_known_files, [&](const KnownFile& k) { return k.path == store_path; });
  if (g_known_files.size() >= k_known_files_kept) g_known_files.erase(g_known_files.begin());
  g_known_files.push_back(std::move(known));
}

std::filesystem::path store_backup_path(const std::filesystem::path& store_path) {
  return store_path.parent_path() / "store.backup.json";
}

std::expected<void, AppError> persist_store(const StoreData& data, const std::filesystem::path& store_path) {
  auto text = store_file_text(data);
  if (!text) return std::unexpected(text.error());
  return persist_store_text(*text, data.held_back, store_path);
}

std::expected<void, AppError> persist_store_text(std::string_view text, const HeldBackItems& held,
                                                 const std::filesystem::path& store_path) {
  const auto current = read_file_limited(store_path, k_max_store_bytes);
  return persist_store_text_replacing(text, held, store_path,
                                      current ? std::optional<std::string_view>(*current) : std::nullopt);
}

std::expected<void, AppError> persist_store_replacing(const StoreData& data, const std::filesystem::path& store_path,
                                                      std::optional<std::string_view> current) {
  auto text = store_file_text(data);
  if (!text) return std::unexpected(text.error());
  return persist_store_text_replacing(*text, data.held_back, store_path, current);
}

std::expected<void, AppError> persist_store_text_replacing(std::string_view text, const HeldBackItems& held,
                                                           const std::filesystem::path& store_path,
                                                           std::optional<std::string_view> current) {
  const auto folder = store_path.parent_path();
  if (!folder.empty()) {
    if (auto made = create_or_repair_private_dir(folder); !made) return std::unexpected(AppError::io(made.error()));
  }
  if (current) {
    // Writing the same bytes again would only turn the backup into a copy of
    // the current state and lose the previous one.
    if (*current == text) return {};
    // The replaced file is reported (what it holds that we cannot read) and
    // kept as the backup when it is JSON. A file this process read or wrote
    // is known; only one changed behind our back is parsed for it.
    bool is_json = false;
    if (auto warnings = known_warnings(store_path, *current)) {
      for (auto& line : *warnings) append_app_log(LogLevel::Warn, "storage", std::move(line));
      is_json = true;
    } else {
      is_json = decode_store_text(*current).has_value();
    }
    if (is_json) {
      if (auto backed_up = write_file_atomic(store_backup_path(store_path), *current); !backed_up)
        return std::unexpected(AppError::io(backed_up.error()));
    }
  }
  if (auto written = write_file_atomic(store_path, text); !written)
    return std::unexpected(AppError::io(written.error()));
  remember_store_file(store_path, text, held_back_warnings(held));
  return {};
}

}  // namespace brevanto::storage
