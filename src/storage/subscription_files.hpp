// Per-subscription files beside the store: the raw text of each subscription
// in the `subscriptions` folder, and the core configuration of a custom
// subscription in the `config` folder, both named after a file-name-safe stem
// of the subscription's id. Writes go through a temporary file, are flushed and
// renamed into place, private to the user (0600: they hold credentials).
// Reads are size-limited. Removals never fail. None of these takes a lock.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_io.hpp"
#include "domain/app_error.hpp"
#include "domain/subscription.hpp"
#include "storage/store_data.hpp"

namespace brevanto::storage {

// The characters a file stem keeps as they are: ASCII letters, digits and
// hyphens.
bool is_file_stem_char(char c);

// Those characters kept; every other character (the underscore too) becomes
// one underscore; "profile" for the empty id.
std::string sanitize_file_stem(std::string_view id);

// Subscription texts are fetched documents; one past this size is not ours.
inline constexpr std::uintmax_t k_max_subscription_file_bytes = 256u << 20;

// `subscriptions/<stem>.txt` in the data directory.
std::filesystem::path subscription_file_path(const std::filesystem::path& data_dir, std::string_view id);

// The stored text unchanged, or none when it cannot be read, is too large, is
// not UTF-8, or holds only white space.
std::optional<std::string> read_subscription_file(const std::filesystem::path& data_dir, std::string_view id);

// Writes the text exactly as given, creating the folder. Io error otherwise.
std::expected<void, AppError> write_subscription_file(const std::filesystem::path& data_dir, std::string_view id,
                                                      std::string_view text);

// write_subscription_file in two steps: the text is written and flushed
// beside the file now (the folder created), and put in place by the staged
// file's put_in_place. Io error otherwise.
std::expected<StagedFile, AppError> stage_subscription_file(const std::filesystem::path& data_dir, std::string_view id,
                                                            std::string_view text);

// Deletes the temporary files that killed writes of subscription texts
// left. Only while no write can be under way (start-up, as sole copy).
void remove_stale_subscription_temporaries(const std::filesystem::path& data_dir);

// Deletes the subscription texts (`subscriptions/*.txt`, regular files) that
// no subscription of `store` names: what a write killed before its
// subscription reached the store left, pasted credentials included. Nothing
// goes while the store holds subscriptions it could not read (their ids are
// unknown). Only while no write can be under way (start-up, as sole copy),
// with `store` as read from store.json itself.
void remove_orphan_subscription_texts(const std::filesystem::path& data_dir, const StoreData& store);

// Deletes the subscription's text file; a missing one is fine.
void remove_subscription_file(const std::filesystem::path& data_dir, std::string_view id);

// `config/custom-<stem>.yaml` (mihomo) or `.json` (sing-box, Xray).
std::filesystem::path custom_config_file_path(const std::filesystem::path& data_dir, std::string_view id,
                                              CustomConfigKind kind);

// Writes the file custom_config_file_path names and answers its path. Io
// error otherwise.
std::expected<std::filesystem::path, AppError> write_config_file(const std::filesystem::path& data_dir,
                                                                 std::string_view id, std::string_view text,
                                                                 CustomConfigKind kind);

// Deletes `custom-<stem>.json` and `.yaml` in `config` and `custom/<stem>.json`
// there, each tried whatever became of the others.
void remove_custom_config_files(const std::filesystem::path& data_dir, std::string_view id);

// Whether the entry's file name ends in an extension exactly "json" / "yaml"
// (case-sensitive; a name whose only dot leads it has none).
bool has_json_extension(const std::filesystem::directory_entry& entry);
bool has_yaml_extension(const std::filesystem::directory_entry& entry);

// Steps `it` to the next entry with the extension and answers it (advancing
// past it), or none at the end. Entries the system fails to list end the walk.
std::optional<std::filesystem::directory_entry> find_json_dir_entry(std::filesystem::directory_iterator& it);
std::optional<std::filesystem::directory_entry> find_yaml_dir_entry(std::filesystem::directory_iterator& it);

}  // namespace brevanto::storage
