#include "runtime/config_files.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/file_io.hpp"

namespace brevanto::runtime {
namespace {

namespace fs = std::filesystem;

fs::path config_dir(const fs::path& data_dir) { return data_dir / "config"; }

std::expected<std::string, AppError> pretty_json(const json::Value& config, std::string_view what) {
  try {
    return config.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(AppError::config(std::string(what) + ": " + e.what()));
  }
}

// The configuration folders hold secrets: a loose one is made private again.
std::expected<void, AppError> make_dirs(const fs::path& dir) {
  auto made = create_or_repair_private_dir(dir);
  if (!made) return std::unexpected(AppError::io(made.error()));
  return {};
}

std::expected<void, AppError> write_private(const fs::path& path, std::string_view bytes) {
  auto written = write_file_atomic(path, bytes);
  if (!written) return std::unexpected(AppError::io(written.error()));
  return {};
}

// The age of a copy's name: its time, then its counter. Both are whole
// numbers, compared as numbers, so the millisecond names written now come
// after the second names of earlier versions. Nothing for another name.
std::optional<std::pair<std::uint64_t, std::uint64_t>> copy_age(std::string_view stem) {
  const auto number = [](std::string_view digits) -> std::optional<std::uint64_t> {
    if (digits.empty() || digits.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
  };
  const auto dash = stem.find('-');
  const auto time = number(stem.substr(0, dash));
  if (!time) return std::nullopt;
  if (dash == std::string_view::npos) return std::pair{*time, std::uint64_t{0}};
  const auto counter = number(stem.substr(dash + 1));
  if (!counter) return std::nullopt;
  return std::pair{*time, *counter};
}

// "<unix ms>.<ext>", or "<unix ms>-<n>.<ext>" with n one past the greatest
// counter of that millisecond's copies: every generation keeps its own copy,
// and a name freed by pruning is never taken again for a newer one.
fs::path copy_path(const fs::path& backup, std::string_view extension, const Clock& clock) {
  const auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(clock.now_ms(), 0));
  const std::string suffix = "." + std::string(extension);
  std::optional<std::uint64_t> last;  // the greatest counter taken, 0 for the plain name
  std::error_code ec;
  for (fs::directory_iterator it(backup, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension().string() != suffix) continue;
    if (const auto age = copy_age(it->path().stem().string()); age && age->first == ms)
      last = std::max(last.value_or(0), age->second);
  }
  const auto stem = std::to_string(ms) + (last ? "-" + std::to_string(*last + 1) : std::string());
  return backup / (stem + suffix);
}

// Copy first, then the active file: the backup folder is the history of what
// was generated, and a failed copy must leave the running file untouched.
std::expected<fs::path, AppError> write_active(const fs::path& data_dir, std::string_view text,
                                               std::string_view extension, const Clock& clock) {
  const auto dir = config_dir(data_dir);
  const auto backup = dir / "backup";
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  if (auto made = make_dirs(backup); !made) return std::unexpected(made.error());
  const auto copy = copy_path(backup, extension, clock);
  const auto target = dir / ("active." + std::string(extension));
  // The copy is renamed into place first. It holds the active file's bytes,
  // so it is made another name of that file (written and flushed once), or
  // where no link can be made, written beside it.
  const AtomicWrite writes[] = {{.path = copy, .bytes = text, .same_as_write = 1}, {.path = target, .bytes = text}};
  if (auto written = write_files_atomic(writes); !written) return std::unexpected(AppError::io(written.error()));
  if (auto pruned = prune_config_backups(backup, extension); !pruned) return std::unexpected(pruned.error());
  return target;
}

std::expected<fs::path, AppError> write_sidecar(const fs::path& data_dir, std::string_view text,
                                                std::string_view name) {
  const auto dir = config_dir(data_dir);
  if (auto made = make_dirs(dir); !made) return std::unexpected(made.error());
  const auto target = dir / name;
  if (auto written = write_private(target, text); !written) return std::unexpected(written.error());
  return target;
}

}  // namespace

std::expected<fs::path, AppError> write_active_config(const fs::path& data_dir, std::string_view text, CoreKind kind,
                                                      const Clock& clock) {
  return write_active(data_dir, text, kind == CoreKind::Mihomo ? "yaml" : "json", clock);
}

std::expected<fs::path, AppError> write_active_json(const fs::path& data_dir, const json::Value& config,
                                                    const Clock& clock) {
  auto text = pretty_json(config, "serialize config");
  if (!text) return std::unexpected(text.error());
  return write_active(data_dir, *text, "json", clock);
}

std::expected<fs::path, AppError> write_active_yaml(const fs::path& data_dir, std::string_view yaml,
                                                    const Clock& clock) {
  return write_active_config(data_dir, yaml, CoreKind::Mihomo, clock);
}

std::expected<fs::path, AppError> write_xray_sidecar_json(const fs::path& data_dir, const json::Value& config) {
  auto text = pretty_json(config, "serialize sidecar config");
  if (!text) return std::unexpected(text.error());
  return write_sidecar(data_dir, *text, "xray-sidecar.json");
}

std::expected<fs::path, AppError> write_mihomo_sidecar_yaml(const fs::path& data_dir, std::string_view yaml) {
  return write_sidecar(data_dir, yaml, "mihomo-sidecar.yaml");
}

std::expected<void, AppError> prune_config_backups(const fs::path& backup_dir, std::string_view extension) {
  std::error_code ec;
  fs::directory_iterator it(backup_dir, ec);
  if (ec) return std::unexpected(app_error_from_io(ec));
  const std::string suffix = "." + std::string(extension);
  struct Copy {
    std::pair<std::uint64_t, std::uint64_t> age;
    fs::path path;
  };
  std::vector<Copy> copies;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    // The extension as the path sees it: "a.json" has "json", ".json" none.
    if (it->path().extension().string() != suffix) continue;
    if (const auto age = copy_age(it->path().stem().string())) copies.push_back(Copy{*age, it->path()});
  }
  if (copies.size() <= k_config_backups_kept) return {};
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.age > b.age; });
  std::vector<fs::path> pruned;
  for (std::size_t i = k_config_backups_kept; i < copies.size(); ++i) pruned.push_back(std::move(copies[i].path));
  remove_files(pruned);
  return {};
}

}  // namespace brevanto::runtime
