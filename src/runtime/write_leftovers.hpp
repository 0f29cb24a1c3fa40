// Temporary files of atomic writes that a killed run left half-written.
#pragma once
#include <filesystem>
#include <vector>

namespace brevanto::runtime {

// The folders of the data directory that the program writes atomically
// into: the store and its small records, the subscription texts, the
// generated configurations and their backup copies, the rule-set lists and
// the cores' folder.
std::vector<std::filesystem::path> atomic_write_folders(const std::filesystem::path& data_dir);

// At start-up, while no other copy of the program can be writing there:
// removes every such temporary in those folders (see
// remove_stale_temporaries_in), and the documents of chain diagnoses a
// killed run left in the configurations' folder (each holds the password
// of its diagnosis inbounds), and nothing else.
void remove_leftover_write_temporaries(const std::filesystem::path& data_dir);

}  // namespace brevanto::runtime
