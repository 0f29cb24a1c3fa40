/*
 * Maps subscription ids to files under the data folder and reads, writes, stages and removes them.
 * Texts live in "subscriptions" and custom configurations in "config", and each name is built from
 * sanitize_file_stem, so an id cannot add a path separator. Writes make or repair the private
 * folder first and report failures as io errors, while removals report nothing. Two clean-up
 * passes walk the "subscriptions" folder, one for temporaries and one for texts no stored id maps
 * to; both gather names first and delete after the walk.
 */
#include "storage/subscription_files.hpp"

#include <set>
#include <system_error>
#include <vector>

#include "base/file_io.hpp"
#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

namespace brevanto::storage {
namespace {

std::filesystem::path config_dir(const std::filesystem::path& data_dir) { return data_dir / "config"; }

// For example, id "a/b" with extension "yaml" gives "custom-a_b.yaml".
std::string custom_config_name(std::string_view id, std::string_view extension) {
  return "custom-" + sanitize_file_stem(id) + "." + std::string(extension);
}

// The private folder a file of ours goes into, made or repaired.
std::expected<void, AppError> private_folder_of(const std::filesystem::path& path) {
  if (auto made = create_or_repair_private_dir(path.parent_path()); !made)
    return std::unexpected(AppError::io(made.error()));
  return {};
}

std::expected<void, AppError> write_private_file(const std::filesystem::path& path, std::string_view text) {
  if (auto made = private_folder_of(path); !made) return made;
  if (auto written = write_file_atomic(path, text); !written) return std::unexpected(AppError::io(written.error()));
  return {};
}

// The error_code overload reports failure without throwing, and a file that is already gone is no
// error to it.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

bool has_extension(const std::filesystem::directory_entry& entry, std::string_view extension) {
  // Copied, because extension() returns a temporary path. It includes the dot, so "json" is
  // matched against five characters; the size test also keeps substr(1) from throwing on an entry
  // without an extension. Case counts: "JSON" does not match.
  const auto text = entry.path().extension().native();
  return text.size() == extension.size() + 1 && text.substr(1) == extension;
}

// Leaves the iterator just past the entry it returns, so calling again with the same iterator goes
// on from there.
template <class Accept>
std::optional<std::filesystem::directory_entry> find_entry(std::filesystem::directory_iterator& it, Accept accept) {
  while (it != std::filesystem::directory_iterator()) {
    // Taken by value, since the increment below makes the iterator's own entry invalid. If the
    // increment fails, the iterator becomes the end: this entry is still tested, and the next call
    // finds nothing.
    auto entry = *it;
    std::error_code ec;
    it.increment(ec);
    if (ec) it = std::filesystem::directory_iterator();
    if (accept(entry)) return entry;
  }
  return std::nullopt;
}

}  // namespace

bool is_file_stem_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

std::string sanitize_file_stem(std::string_view id) {
  // An empty id would otherwise give a name that is nothing but an extension.
  if (id.empty()) return "profile";
  std::string stem;
  stem.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    const std::size_t len = utf8_sequence_length(id, i);
    // Each character outside the allowed set becomes one underscore however many bytes it has:
    // "né.1" gives "n__1". Different ids can therefore meet in one stem, as "a.b" and "a/b" both
    // do in "a_b".
    stem += len == 1 && is_file_stem_char(id[i]) ? id[i] : '_';
    // A length of 0 still moves on by one byte, otherwise the loop would never end on malformed
    // text.
    i += len == 0 ? 1 : len;
  }
  return stem;
}

std::filesystem::path subscription_file_path(const std::filesystem::path& data_dir, std::string_view id) {
  return data_dir / "subscriptions" / (sanitize_file_stem(id) + ".txt");
}

// Failed reads, invalid UTF-8 and blank text all come back as nothing, so the caller cannot tell
// them apart. Text that passes is returned untrimmed.
std::optional<std::string> read_subscription_file(const std::filesystem::path& data_dir, std::string_view id) {
  auto text = read_file_limited(subscription_file_path(data_dir, id), k_max_subscription_file_bytes);
  if (!text || !is_valid_utf8(*text) || trim_unicode_space(*text).empty()) return std::nullopt;
  return std::move(*text);
}

std::expected<void, AppError> write_subscription_file(const std::filesystem::path& data_dir, std::string_view id,
                                                      std::string_view text) {
  return write_private_file(subscription_file_path(data_dir, id), text);
}

// Prepares the same target as write_subscription_file but hands the StagedFile to the caller, who
// decides what becomes of it.
std::expected<StagedFile, AppError> stage_subscription_file(const std::filesystem::path& data_dir, std::string_view id,
                                                            std::string_view text) {
  const auto path = subscription_file_path(data_dir, id);
  if (auto made = private_folder_of(path); !made) return std::unexpected(made.error());
  auto staged = StagedFile::write(path, text);
  if (!staged) return std::unexpected(AppError::io(staged.error()));
  return std::move(*staged);
}

void remove_stale_subscription_temporaries(const std::filesystem::path& data_dir) {
  // A write may have died before the text's first version was complete, so
  // the texts are known by the temporary names alone.
  const auto folder = data_dir / "subscriptions";
  std::set<std::string> texts;
  std::error_code ec;
  // A missing folder sets ec, so the loop does not run; a failed increment ends the walk with what
  // was gathered so far.
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto text_end = name.rfind(".txt.");
    // From "abc.txt.7.tmp" this keeps "abc.txt": the mark starts at 3, and 3 + 4 characters are
    // taken. The set leaves one entry for a text with several temporaries.
    if (name.ends_with(".tmp") && text_end != std::string::npos && text_end > 0) texts.insert(name.substr(0, text_end + 4));
  }
  for (const auto& text : texts) remove_stale_temporaries(folder / text);
}

void remove_orphan_subscription_texts(const std::filesystem::path& data_dir, const StoreData& store) {
  // Held-back subscriptions are not in store.subscriptions, so their texts would look like orphans
  // and be deleted.
  if (!store.held_back.subscriptions.empty()) return;
  // Ids that differ can share a file name: a text stays while any stored id maps to it.
  std::set<std::string> kept;
  for (const auto& subscription : store.subscriptions) kept.insert(sanitize_file_stem(subscription.id) + ".txt");
  const auto folder = data_dir / "subscriptions";
  std::vector<std::filesystem::path> orphans;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Temporaries end in ".tmp", so they are passed over here and left to the other pass.
    if (!name.ends_with(".txt") || kept.contains(name)) continue;
    if (is_regular_file_itself(it->path())) orphans.push_back(it->path());
  }
  remove_files(orphans);
}

void remove_subscription_file(const std::filesystem::path& data_dir, std::string_view id) {
  remove_quietly(subscription_file_path(data_dir, id));
}

std::filesystem::path custom_config_file_path(const std::filesystem::path& data_dir, std::string_view id,
                                              CustomConfigKind kind) {
  return config_dir(data_dir) / custom_config_name(id, kind == CustomConfigKind::Mihomo ? "yaml" : "json");
}

// Answers the path it wrote. A file of the other kind for the same id is left in place.
std::expected<std::filesystem::path, AppError> write_config_file(const std::filesystem::path& data_dir,
                                                                 std::string_view id, std::string_view text,
                                                                 CustomConfigKind kind) {
  auto path = custom_config_file_path(data_dir, id, kind);
  if (auto written = write_private_file(path, text); !written) return std::unexpected(written.error());
  return path;
}

// Takes no kind, so it tries both extensions as well as the name inside the "custom" subfolder;
// those that do not exist are simply skipped.
void remove_custom_config_files(const std::filesystem::path& data_dir, std::string_view id) {
  remove_quietly(config_dir(data_dir) / custom_config_name(id, "json"));
  remove_quietly(config_dir(data_dir) / custom_config_name(id, "yaml"));
  remove_quietly(config_dir(data_dir) / "custom" / (sanitize_file_stem(id) + ".json"));
}

bool has_json_extension(const std::filesystem::directory_entry& entry) { return has_extension(entry, "json"); }
bool has_yaml_extension(const std::filesystem::directory_entry& entry) { return has_extension(entry, "yaml"); }

// Call it repeatedly with one iterator to visit each match; nothing returned means the walk is
// over.
std::optional<std::filesystem::directory_entry> find_json_dir_entry(std::filesystem::directory_iterator& it) {
  return find_entry(it, has_json_extension);
}

std::optional<std::filesystem::directory_entry> find_yaml_dir_entry(std::filesystem::directory_iterator& it) {
  return find_entry(it, has_yaml_extension);
}

}  // namespace brevanto::storage
