/*
 * Orders file paths by name or by modification time. Both sorts are stable, so equal entries keep
 * their incoming order.
 */
#include "domain/file_order.hpp"

#include <algorithm>

namespace brevanto {

bool file_name_descending(const std::filesystem::path& a, const std::filesystem::path& b) {
  // std::string compares bytes as unsigned, a shorter prefix first.
  return b.filename().native() < a.filename().native();
}

void sort_file_names_descending(std::vector<std::filesystem::path>& paths) {
  std::stable_sort(paths.begin(), paths.end(), file_name_descending);
}

bool modified_time_newest_first(const TimedPath& a, const TimedPath& b) {
  // Testing `a` first makes two unreadable times equivalent, as the strict ordering
  // std::stable_sort needs requires.
  if (!a.modified) return false;
  if (!b.modified) return true;
  return *a.modified > *b.modified;
}

void sort_newest_first(std::vector<std::filesystem::path>& paths) {
  std::vector<TimedPath> timed;
  timed.reserve(paths.size());
  for (auto& p : paths) {
    // The error_code overload keeps an unreadable file from throwing; its path stays in the list
    // without a time.
    std::error_code ec;
    auto t = std::filesystem::last_write_time(p, ec);
    timed.push_back({std::move(p), ec ? std::nullopt : std::optional(t)});
  }
  std::stable_sort(timed.begin(), timed.end(), modified_time_newest_first);
  paths.clear();
  for (auto& t : timed) paths.push_back(std::move(t.path));
}

}  // namespace brevanto
