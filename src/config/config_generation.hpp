// Preview and generation of the configuration of the selected core: build it
// from a store snapshot, describe it for the page, and write it to the active
// configuration file.
#pragma once
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "domain/core_kind.hpp"

namespace brevanto {
struct StoreData;
}  // namespace brevanto

namespace brevanto::config {

struct ConfigPreview {
  std::string path;           // the active configuration file, as text
  std::string selected_tag;   // outbound tag of the selected node
  std::uint64_t outbound_count = 0;  // node tags the builder generated
  std::uint16_t mixed_port = 0;
  std::uint16_t api_port = 0;
  std::string preview;  // the configuration text
};

// {"path","selected_tag","outbound_count","mixed_port","api_port","preview"}, compact.
std::string config_preview_json(const ConfigPreview& preview);

// `config/active.yaml` under the data directory for mihomo, `config/active.json` otherwise.
std::filesystem::path active_config_path(const std::filesystem::path& data_dir, CoreKind kind);

// The secret a preview writes: the stored one as it stands (even blank),
// else a fresh one.
std::string preview_controller_secret(const StoreData& store);
// The secret a generation writes and then stores: the stored one unless it
// is missing or blank, else a fresh one.
std::string generation_controller_secret(const StoreData& store);

// Builds the configuration of the core kind the settings name; writes
// nothing. Errors are display texts.
std::expected<ConfigPreview, std::string> generate_config_preview(const StoreData& snapshot,
                                                                  const std::string& controller_secret,
                                                                  const std::filesystem::path& data_dir);
// The same from a snapshot the caller gives up: the nodes built from are
// moved out of it rather than copied.
std::expected<ConfigPreview, std::string> generate_config_preview(StoreData&& snapshot,
                                                                  const std::string& controller_secret,
                                                                  const std::filesystem::path& data_dir);

}  // namespace brevanto::config
