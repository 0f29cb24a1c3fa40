#include "storage/store_load.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"
#include "domain/node_id.hpp"
#include "log/app_log.hpp"
#include "storage/builtin_rule_sets.hpp"
#include "storage/store_file.hpp"
#include "storage/store_persist.hpp"
#include "storage/subscription_files.hpp"

namespace fs = std::filesystem;

namespace brevanto::storage {
namespace {

constexpr std::string_view k_corrupt_prefix = "store.corrupt-";
constexpr std::size_t k_corrupt_copies_kept = 3;

// The copies made before an upgrade: a store loaded at version `up_to` or
// below gets the file (the copy for version 10 is the one before version 11).
struct PreUpgradeCopy {
  std::uint32_t up_to;
  std::string_view name;
};
constexpr PreUpgradeCopy k_pre_upgrade_copies[] = {
    {4, "store.pre-v5.backup.json"}, {5, "store.pre-v6.backup.json"}, {6, "store.pre-v7.backup.json"},
    {7, "store.pre-v8.backup.json"}, {8, "store.pre-v9.backup.json"}, {10, "store.pre-v11.backup.json"},
};

void log_storage(LogLevel level, std::string message) { append_app_log(level, "storage", std::move(message)); }

bool is_corrupt_copy_name(const fs::path& name) {
  const auto text = name.string();
  return is_valid_utf8(text) && text.starts_with(k_corrupt_prefix);
}

struct DatedEntry {
  fs::path path;
  std::optional<fs::file_time_type> modified;
};

// The corrupt copies in the store folder, in listing order; nothing when the
// folder cannot be listed.
std::optional<std::vector<DatedEntry>> corrupt_copies(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<DatedEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!is_corrupt_copy_name(it->path().filename())) continue;
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    entries.push_back({it->path(), time_ec ? std::nullopt : std::optional(modified)});
  }
  return entries;
}

// Reads, parses and decodes one candidate; nothing when it cannot be read or
// is not JSON.
std::optional<RecoveryCandidate> read_candidate(const fs::path& path) {
  auto bytes = read_file_limited(path, k_max_store_bytes);
  if (!bytes) return std::nullopt;
  auto decoded = decode_store_text(*bytes);
  if (!decoded || !decoded->root_is_object) return std::nullopt;
  return RecoveryCandidate{std::move(decoded->data), std::move(*bytes), path};
}

std::string corrupt_copy_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("store.corrupt-{}-{}.json", ::getpid(), ns > 0 ? ns : 0);
}

// Keeps the newest copies; stops at the first deletion that fails.
void prune_corrupt_copies(const fs::path& folder) {
  auto entries = corrupt_copies(folder);
  if (!entries || entries->size() <= k_corrupt_copies_kept) return;
  // Oldest first; a copy whose time cannot be read counts as oldest.
  std::stable_sort(entries->begin(), entries->end(),
                   [](const DatedEntry& a, const DatedEntry& b) { return a.modified < b.modified; });
  const std::size_t excess = entries->size() - k_corrupt_copies_kept;
  for (std::size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    if (!fs::remove((*entries)[i].path, ec) || ec) return;
  }
}

void repair_settings(AppSettings& s) {
  if (s.auto_select == AutoSelectMode::Off && s.smart_switch) s.auto_select = AutoSelectMode::Smart;
  s.smart_switch = s.auto_select == AutoSelectMode::Smart;
  if (s.capture_mode == CaptureMode::Off && s.tun_enabled) s.capture_mode = CaptureMode::Tun;
  s.tun_enabled = s.capture_mode == CaptureMode::Tun;
  if (!s.api_secret_enabled && s.clash_api_secret && !trim_unicode_space(*s.clash_api_secret).empty())
    s.api_secret_enabled = true;
}

// Copies of the loaded file before the upgrades change it; the first copy
// made for a step is never replaced. Failures only cost the copy.
void write_pre_upgrade_copies(const fs::path& folder, std::uint32_t loaded_version, const std::string& bytes) {
  for (const auto& copy : k_pre_upgrade_copies) {
    if (loaded_version > copy.up_to) continue;
    const auto path = folder / copy.name;
    std::error_code ec;
    const bool exists = fs::symlink_status(path, ec).type() != fs::file_type::none && !ec;
    if (exists) continue;
    (void)write_file_atomic(path, bytes);
  }
}

// A store a newer version wrote: what this version does not know is not
// kept by its saves, so the file as it came is copied once before the first
// save, and the loss is said.
void keep_newer_version_copy(const fs::path& folder, std::uint32_t version, const std::string& bytes) {
  const auto name = fmt::format("store.from-v{}.json", version);
  const auto path = folder / name;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) return;
  if (auto written = write_file_atomic(path, bytes); !written) {
    log_storage(LogLevel::Warn, fmt::format("store.json comes from a newer version (schema {}); its copy {} could "
                                            "not be written: {}",
                                            version, name, written.error()));
    return;
  }
  log_storage(LogLevel::Warn, fmt::format("store.json comes from a newer version (schema {}); fields this version "
                                          "does not know are dropped from it, the file as it was is kept as {}",
                                          version, name));
}

}  // namespace

std::vector<fs::path> list_store_backups(const fs::path& store_path) {
  const auto folder = store_path.parent_path();
  std::vector<fs::path> paths{store_backup_path(store_path)};
  auto entries = corrupt_copies(folder);
  if (!entries) return paths;
  // Newest first; unknown times after all known ones; ties keep listing order.
  std::stable_sort(entries->begin(), entries->end(), [](const DatedEntry& a, const DatedEntry& b) {
    if (a.modified && b.modified) return *a.modified > *b.modified;
    return a.modified.has_value() && !b.modified.has_value();
  });
  for (auto& entry : *entries) paths.push_back(std::move(entry.path));
  return paths;
}

std::optional<RecoveryCandidate> find_backup_with_subscriptions(const fs::path& store_path) {
  for (const auto& path : list_store_backups(store_path)) {
    auto candidate = read_candidate(path);
    if (candidate && !candidate->data.subscriptions.empty()) return candidate;
  }
  return std::nullopt;
}

std::optional<RecoveryCandidate> recover_store_from_backups(const fs::path& store_path) {
  if (auto found = find_backup_with_subscriptions(store_path)) return found;
  for (const auto& path : list_store_backups(store_path))
    if (auto candidate = read_candidate(path)) return candidate;
  return std::nullopt;
}

std::expected<LoadedStore, AppError> load_store_unsaved(const fs::path& store_path,
                                                        const LoadedStoreStep& before_save) {
  const auto folder = store_path.parent_path();
  StoreData store;
  // store.json as read, which the save below replaces, and the bytes the
  // store came from (those, or a backup's).
  std::optional<std::string> file_bytes;
  bool file_is_store = false;
  std::optional<std::string> backup_bytes;
  const std::string* source_bytes = nullptr;
  // Start-up holds the instance lock, so no save can be under way.
  remove_stale_temporaries(store_path);
  remove_stale_temporaries(store_backup_path(store_path));

  std::error_code ec;
  if (fs::status(store_path, ec).type() == fs::file_type::not_found) {
    if (auto candidate = recover_store_from_backups(store_path)) {
      log_storage(LogLevel::Warn, fmt::format("store.json was missing; restored {}", candidate->path.string()));
      store = std::move(candidate->data);
      source_bytes = &backup_bytes.emplace(std::move(candidate->bytes));
    } else {
      // A first start: the page speaks the desktop's language.
      store = default_store();
      store.settings.locale = first_start_locale();
    }
  } else {
    auto read = read_file_limited(store_path, k_max_store_bytes);
    if (!read) return std::unexpected(AppError::io(read.error()));
    const std::string& bytes = file_bytes.emplace(std::move(*read));
    auto decoded = decode_store_text(bytes);
    // A root that is not an object holds no store: it is set aside and
    // restored like a file that does not parse.
    if (decoded && !decoded->root_is_object) decoded = std::unexpected(std::string("store root is not an object"));
    if (decoded) {
      // The save below replaces these bytes: it repeats their warnings
      // instead of parsing them again.
      remember_store_file(store_path, bytes, std::move(decoded->warnings));
      store = std::move(decoded->data);
      source_bytes = &bytes;
      file_is_store = true;
      // A file that shows no damage and simply has no subscriptions is what
      // the user made; only a damaged one may be replaced by an older backup.
      if (store.subscriptions.empty() && decoded->subscriptions_damaged) {
        if (auto candidate = find_backup_with_subscriptions(store_path)) {
          log_storage(LogLevel::Warn, fmt::format("store.json had no profiles; restored {} subscriptions from {}",
                                                  candidate->data.subscriptions.size(), candidate->path.string()));
          store = std::move(candidate->data);
          source_bytes = &backup_bytes.emplace(std::move(candidate->bytes));
        }
      }
    } else {
      const auto copy = folder / corrupt_copy_name();
      if (auto written = write_file_atomic(copy, bytes); !written)
        return std::unexpected(AppError::io(written.error()));
      prune_corrupt_copies(folder);
      const auto& reason = decoded.error();
      if (auto candidate = recover_store_from_backups(store_path)) {
        log_storage(LogLevel::Warn,
                    fmt::format("store.json was invalid ({}); restored {}", reason, candidate->path.string()));
        store = std::move(candidate->data);
        source_bytes = &backup_bytes.emplace(std::move(candidate->bytes));
      } else {
        log_storage(LogLevel::Error,
                    fmt::format("store.json was invalid ({}) and no valid backup was available; starting with defaults",
                                reason));
        store = default_store();
      }
    }
  }

  const std::uint32_t loaded_version = store.schema_version;
  repair_settings(store.settings);
  upgrade_store(store);
  if (const auto rewritten = dedupe_stored_node_ids(store.nodes); rewritten > 0)
    log_storage(LogLevel::Warn, fmt::format("检测到 {} 个重复节点 id，已自动改写以避免 tag 冲突", rewritten));
  if (source_bytes) write_pre_upgrade_copies(folder, loaded_version, *source_bytes);
  if (source_bytes && loaded_version > k_store_schema_version)
    keep_newer_version_copy(folder, loaded_version, *source_bytes);
  if (before_save) before_save(store);
  const bool from_file = file_bytes && source_bytes == &*file_bytes;
  return LoadedStore{std::move(store),
                     LoadSave{store_path, std::move(file_bytes), file_is_store, from_file, std::nullopt}};
}

void finish_load_save(const LoadSave& save, const StoreData& data) {
  finish_load_save(save, store_file_text(data), data.held_back);
}

namespace {

// The backup holds the file this start began from, so that a store damaged
// later in this run is recovered as it was at the start rather than as it was
// before some earlier save. A backup that already holds it is not rewritten.
void back_up_loaded_file(const LoadSave& save) {
  if (!save.replaced || !save.replaced_is_store) return;
  const auto backup = store_backup_path(save.store_path);
  if (auto kept = read_file_limited(backup, k_max_store_bytes); kept && *kept == *save.replaced) return;
  if (auto written = write_file_atomic(backup, *save.replaced); !written)
    log_storage(LogLevel::Warn, fmt::format("store backup not refreshed: {}", written.error()));
}

}  // namespace

void finish_load_save(const LoadSave& save, const std::expected<std::string, AppError>& text,
                      const HeldBackItems& held) {
  // Start-up holds the instance lock and no other save has run, so store.json
  // is still the file the load read (or still missing).
  const auto replaced = save.replaced ? std::optional<std::string_view>(*save.replaced) : std::nullopt;
  if (!save.before_upgrade) {
    // A save that replaces the file backs it up itself; an unchanged store
    // writes nothing but the backup.
    if (text && replaced && *text == *replaced) return back_up_loaded_file(save);
    // A failed save leaves the loaded store in use; the next change writes again.
    if (text) (void)persist_store_text_replacing(*text, held, save.store_path, replaced);
    return;
  }
  (void)persist_store_text_replacing(*save.before_upgrade, held, save.store_path, replaced);
  const std::expected<void, AppError> saved =
      text ? persist_store_text(*text, held, save.store_path) : std::unexpected(text.error());
  if (!saved) log_storage(LogLevel::Warn, fmt::format("v12 迁移结果写入失败: {}", saved.error().message()));
  // The second save backed up the first one's text.
  back_up_loaded_file(save);
}

std::expected<StoreData, AppError> load_store(const fs::path& store_path, const LoadedStoreStep& before_save) {
  auto loaded = load_store_unsaved(store_path, before_save);
  if (!loaded) return std::unexpected(loaded.error());
  finish_load_save(loaded->save, loaded->data);
  return std::move(loaded->data);
}

SubscriptionTexts subscription_texts_for_upgrade(const StoreData& store, const fs::path& data_dir) {
  SubscriptionTexts texts;
  for (const auto& subscription : store.subscriptions) {
    if (auto saved = read_subscription_file(data_dir, subscription.id)) {
      texts.insert_or_assign(subscription.id, std::move(*saved));
    } else if (const auto* text = std::get_if<subscription_source::Text>(&subscription.source)) {
      texts.insert_or_assign(subscription.id, text->content);
    } else if (const auto* custom = std::get_if<subscription_source::Custom>(&subscription.source)) {
      texts.insert_or_assign(subscription.id, custom->content);
    }
  }
  return texts;
}

std::expected<LoadedStore, AppError> load_app_store_unsaved(const fs::path& data_dir,
                                                            const LoadedStoreStep& before_save) {
  auto loaded = load_store_unsaved(store_path_for(data_dir));
  if (!loaded) return loaded;
  StoreData& store = loaded->data;
  if (store.schema_version < k_store_schema_version) {
    if (store.schema_version < 12) {
      // The text of the first save is fixed before the step changes the store.
      auto before_upgrade = store_file_text(store);
      if (migrate_store_v12(store, subscription_texts_for_upgrade(store, data_dir)) && before_upgrade)
        loaded->save.before_upgrade = std::move(*before_upgrade);
    }
    migrate_store_v13(store);
  }
  // After the last step: what start-up settles may depend on what the steps
  // made (the secret the version 13 step turns on, the nodes of version 12).
  if (before_save) before_save(store);
  return loaded;
}

std::expected<StoreData, AppError> load_app_store(const fs::path& data_dir, const LoadedStoreStep& before_save) {
  auto loaded = load_app_store_unsaved(data_dir, before_save);
  if (!loaded) return std::unexpected(loaded.error());
  finish_load_save(loaded->save, loaded->data);
  return std::move(loaded->data);
}

}  // namespace brevanto::storage
