#include "storage/store_persist.hpp"

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/file_io.hpp"
#include "base/parallel_runs.hpp"
#include "log/app_log.hpp"
#include "storage/store_file.hpp"

namespace brevanto::storage {
namespace {

// Far beyond any real store (10,000 nodes take about 10 MiB); a bigger file is
// not ours to copy.

// The file this process last read or wrote at a store path, with the
// warnings a decode of it logs. A save that replaces that file repeats them
// from here instead of parsing it again. Its bytes are kept rather than a
// hash of them: comparing is cheaper than hashing a large store at every save.
struct KnownFile {
  std::filesystem::path path;
  std::shared_ptr<const std::string> bytes;
  std::vector<std::string> warnings;
  // The file as this process put it in place and flushed it; nothing for a
  // file it only read.
  std::optional<FileIdentity> identity;
};

// A program has one store; tests and benchmarks use a few at a time.
constexpr std::size_t k_known_files_kept = 8;

std::mutex g_known_mutex;
std::vector<KnownFile> g_known_files;

std::optional<std::vector<std::string>> known_warnings(const std::filesystem::path& path, std::string_view bytes) {
  std::lock_guard lock(g_known_mutex);
  for (const auto& known : g_known_files) {
    if (known.path != path) continue;
    if (known.bytes->data() != bytes.data() && *known.bytes != bytes) return std::nullopt;
    return known.warnings;
  }
  return std::nullopt;
}

// The bytes of the file this process put at `path`, when the file there is
// still that one: a save then need not read it again.
struct UnchangedFile {
  std::shared_ptr<const std::string> bytes;
  FileIdentity identity;
};

std::optional<UnchangedFile> known_unchanged_file(const std::filesystem::path& path) {
  std::optional<UnchangedFile> found;
  {
    std::lock_guard lock(g_known_mutex);
    for (const auto& known : g_known_files)
      if (known.path == path && known.identity) found = UnchangedFile{known.bytes, *known.identity};
  }
  if (found && file_identity(path) != found->identity) return std::nullopt;
  return found;
}

void remember(const std::filesystem::path& store_path, std::shared_ptr<const std::string> bytes,
              std::vector<std::string> warnings, std::optional<FileIdentity> identity = std::nullopt) {
  KnownFile known{store_path, std::move(bytes), std::move(warnings), identity};
  std::lock_guard lock(g_known_mutex);
  std::erase_if(g_known_files, [&](const KnownFile& k) { return k.path == store_path; });
  if (g_known_files.size() >= k_known_files_kept) g_known_files.erase(g_known_files.begin());
  g_known_files.push_back(std::move(known));
}

}  // namespace

void remember_store_file(const std::filesystem::path& store_path, std::string_view bytes,
                         std::vector<std::string> warnings) {
  remember(store_path, std::make_shared<const std::string>(bytes), std::move(warnings));
}

std::filesystem::path store_backup_path(const std::filesystem::path& store_path) {
  return store_path.parent_path() / "store.backup.json";
}

namespace {

// The file a save replaces: its bytes, and when they were read from it with
// the file's identity, whether this process flushed it itself.
struct CurrentFile {
  std::string_view bytes;
  std::optional<FileIdentity> identity;
  bool flushed = false;
};

// The bytes a save writes: a text, or a store's text in pieces, whose joined
// copy (the one the next save compares with) is made while the file flushes.
struct NewBytes {
  std::string_view text;
  const StoreText* pieces = nullptr;

  bool same_as(std::string_view bytes) const { return pieces ? pieces->equals(bytes) : same_bytes(bytes, text); }
};

// After a failed save: where the new text reached the store file anyway (the
// rename went through, the folder flush after it failed), the file is given
// back what it held, so that the file agrees with the store the save's
// failure leaves in memory. Best effort: the failure is reported either way.
void undo_failed_save(const std::filesystem::path& store_path, const NewBytes& text,
                      std::optional<std::string_view> previous) {
  auto now = read_file_limited(store_path, k_max_store_bytes);
  if (!now || !text.same_as(*now)) return;
  std::error_code ec;
  if (!previous) {
    std::filesystem::remove(store_path, ec);
  } else if (!write_file_atomic(store_path, *previous)) {
    append_app_log(LogLevel::Error, "storage", "store.json holds a change that was not kept; the next save replaces it");
    return;
  }
  std::lock_guard lock(g_known_mutex);
  std::erase_if(g_known_files, [&](const KnownFile& k) { return k.path == store_path; });
}

// The save of `text`; `kept`, when given, holds the same bytes and is kept as
// the known file rather than a copy of them.
std::expected<void, AppError> save_text(const NewBytes& text, std::shared_ptr<const std::string> kept,
                                        const HeldBackItems& held, const std::filesystem::path& store_path,
                                        std::optional<CurrentFile> current) {
  const auto folder = store_path.parent_path();
  if (!folder.empty()) {
    if (auto made = create_or_repair_private_dir(folder); !made) return std::unexpected(AppError::io(made.error()));
  }
  const auto backup_path = store_backup_path(store_path);
  if (!kept && !text.pieces) kept = std::make_shared<const std::string>(text.text);
  const std::vector<std::string_view> pieces = text.pieces ? text.pieces->pieces() : std::vector<std::string_view>{};
  // The new store file is renamed into place first and the backup after it:
  // until the new file stands, the previous backup is kept. The backup's
  // temporary file is made (as a link of the file being replaced) before
  // either rename, so it holds the old file even once the store file is new.
  // A backup that cannot be renamed into place after that leaves the
  // previous backup, and the save stands.
  std::vector<AtomicWrite> writes;
  AtomicWrite& store_write = writes.emplace_back(store_path, kept ? std::string_view(*kept) : std::string_view());
  store_write.pieces = pieces;
  if (current) {
    // Writing the same bytes again would only turn the backup into a copy of
    // the current state and lose the previous one.
    if (text.same_as(current->bytes)) return {};
    // The replaced file is reported (what it holds that we cannot read) and
    // kept as the backup when it is JSON. A file this process read or wrote
    // is known; only one changed behind our back is parsed for it.
    bool is_json = false;
    if (auto warnings = known_warnings(store_path, current->bytes)) {
      for (auto& line : *warnings) append_app_log(LogLevel::Warn, "storage", std::move(line));
      is_json = true;
    } else {
      // A root that is not an object holds no store: it never replaces a
      // backup that does.
      const auto decoded = decode_store_text(current->bytes);
      is_json = decoded && decoded->root_is_object;
    }
    if (is_json) {
      // The backup's bytes are the file being replaced: where it is still the
      // file they were read from, the backup becomes another name of it
      // rather than a second copy written and flushed.
      AtomicWrite& backup = writes.emplace_back(backup_path, current->bytes);
      backup.best_effort = true;
      if (current->identity) backup.same_as_file.emplace(store_path, *current->identity, current->flushed);
    }
  }
  // The pieces' joined copy is made while the disk flushes the file. Only a
  // help: without it the next save reads the file instead.
  const auto join = [&] {
    try {
      kept = std::make_shared<const std::string>(text.pieces->joined());
    } catch (const std::exception&) {
      kept.reset();
    }
  };
  auto written = kept ? write_files_atomic(writes) : write_files_atomic(writes, join);
  if (!written) {
    undo_failed_save(store_path, text, current ? std::optional<std::string_view>(current->bytes) : std::nullopt);
    return std::unexpected(AppError::io(written.error()));
  }
  if (written->size() > 1 && (*written)[1] == FileIdentity{})
    append_app_log(LogLevel::Warn, "storage", "store backup not refreshed: the previous one is kept");
  if (kept) {
    remember(store_path, std::move(kept), held_back_warnings(held), written->front());
  } else {
    std::lock_guard lock(g_known_mutex);
    std::erase_if(g_known_files, [&](const KnownFile& k) { return k.path == store_path; });
  }
  return {};
}

std::optional<CurrentFile> read_only(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  return CurrentFile{*bytes, std::nullopt, false};
}

// The save over the file at `store_path` as it is now. The file this process
// put there last, unchanged since, is not read again.
template <class Save>
std::expected<void, AppError> save_over_current(const std::filesystem::path& store_path, Save save) {
  if (const auto known = known_unchanged_file(store_path))
    return save(CurrentFile{*known->bytes, known->identity, true});
  const auto current = read_file_identified(store_path, k_max_store_bytes);
  if (!current) return save(std::nullopt);
  return save(CurrentFile{current->bytes, current->identity, false});
}

}  // namespace

std::expected<void, AppError> persist_store(const StoreData& data, const std::filesystem::path& store_path) {
  return persist_store_file_text(store_file_text_of(data), store_path);
}

StoreFileText store_file_text_of(const StoreData& data) { return {store_file_pieces(data), data.held_back}; }

std::expected<void, AppError> persist_store_file_text(StoreFileText text, const std::filesystem::path& store_path) {
  if (!text.text) return std::unexpected(text.text.error());
  return save_over_current(store_path, [&](std::optional<CurrentFile> current) {
    return save_text(NewBytes{.pieces = &*text.text}, nullptr, text.held, store_path, current);
  });
}

std::expected<void, AppError> persist_store_text(std::string_view text, const HeldBackItems& held,
                                                 const std::filesystem::path& store_path) {
  return save_over_current(store_path, [&](std::optional<CurrentFile> current) {
    return save_text(NewBytes{text}, nullptr, held, store_path, current);
  });
}

std::expected<void, AppError> persist_store_replacing(const StoreData& data, const std::filesystem::path& store_path,
                                                      std::optional<std::string_view> current) {
  auto text = store_file_text(data);
  if (!text) return std::unexpected(text.error());
  auto kept = std::make_shared<const std::string>(std::move(*text));
  return save_text(NewBytes{*kept}, kept, data.held_back, store_path, read_only(current));
}

std::expected<void, AppError> persist_store_text_replacing(std::string_view text, const HeldBackItems& held,
                                                           const std::filesystem::path& store_path,
                                                           std::optional<std::string_view> current) {
  return save_text(NewBytes{text}, nullptr, held, store_path, read_only(current));
}

}  // namespace brevanto::storage
