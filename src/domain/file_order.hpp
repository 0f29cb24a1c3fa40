// The two orderings of kept files: configuration copies pruned by name, and
// store recovery candidates ranked newest first.
#pragma once
#include <filesystem>
#include <optional>
#include <vector>

namespace brevanto {

// True when `a` sorts before `b`: file names in descending byte order, so of
// two names where one extends the other the longer comes first.
bool file_name_descending(const std::filesystem::path& a, const std::filesystem::path& b);

// Stable sort by file_name_descending.
void sort_file_names_descending(std::vector<std::filesystem::path>& paths);

// A path with its modification time, read once before sorting (a comparator
// whose answers change while sorting is undefined behaviour).
struct TimedPath {
  std::filesystem::path path;
  std::optional<std::filesystem::file_time_type> modified;  // absent: unreadable
};

// True when `a` sorts before `b`: later time first; unreadable times after all.
bool modified_time_newest_first(const TimedPath& a, const TimedPath& b);

// Reads each file's time once and stable-sorts newest first.
void sort_newest_first(std::vector<std::filesystem::path>& paths);

}  // namespace brevanto
