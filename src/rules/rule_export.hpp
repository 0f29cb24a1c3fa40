// Rule export files: each rule set written out as a plain rule list in the
// "clash/shadowrocket" line syntax, one file per set in the `rules` folder
// beside store.json. The files serve the user; the program never reads them.
#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "domain/app_error.hpp"
#include "domain/rule.hpp"

namespace brevanto::rules {

// Appends `text` with every character but ASCII letters, digits and "-"
// replaced by one "_" per character (not per byte).
void map_file_stem_chars(std::string_view text, std::string& out);

// <data_dir>/data/rules/<mapped id>.list; touches no file.
std::filesystem::path rule_set_file_path(const std::filesystem::path& data_dir, std::string_view set_id);

// The header lines, an empty line, then one line per rule but geoip ones,
// stably sorted by ord; disabled rules as "# disabled: " comments. Control
// characters in the name and payloads become spaces, so one rule stays one line.
std::string render_rule_set_text(std::string_view name, const std::vector<Rule>& rules);

// Creates the folder and writes the file through a temporary sibling.
// Storage errors: "create rules export dir …" or "write …".
std::expected<void, AppError> write_rule_set_file(const std::filesystem::path& data_dir, const RuleSet& set);

// Deletes the set's file; every failure, a missing file included, is ignored.
void remove_rule_set_file(const std::filesystem::path& data_dir, std::string_view set_id);

// write_rule_set_file for a copy the caller took; a failure goes to standard
// error as "[brevanto] dump rule files <id>: <message>" and never further.
void sync_rule_set_copy(const std::filesystem::path& data_dir, const RuleSet& set);

}  // namespace brevanto::rules
