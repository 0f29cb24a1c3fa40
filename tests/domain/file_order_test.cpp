/*
 * Checks two in-place sorts of paths: by file name in descending byte order, and by modified time.
 */
#include "domain/file_order.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

using Paths = std::vector<std::filesystem::path>;

TEST(FileNameDescending, SortsByBytesLongerPrefixFirst) {
  // The directory is ignored, so x/abc.json sorts as abc.json. B.json ends last because uppercase
  // letters have lower byte values.
  Paths p = {"dir/a.json", "x/abc.json", "b.json", "abc.json.json", "B.json"};
  sort_file_names_descending(p);
  EXPECT_EQ(p, (Paths{"b.json", "abc.json.json", "x/abc.json", "dir/a.json", "B.json"}));
}

TEST(ModifiedTimeNewestFirst, PutsUnreadableLastAndKeepsTiesInOrder) {
  testing::TempDir dir;
  auto old_file = dir.write("old", "1");
  auto tie_a = dir.write("tie_a", "1");
  auto tie_b = dir.write("tie_b", "1");
  auto newest = dir.write("new", "1");
  const auto base = std::filesystem::file_time_type::clock::now();
  std::filesystem::last_write_time(old_file, base - std::chrono::hours(3));
  std::filesystem::last_write_time(tie_a, base - std::chrono::hours(2));
  std::filesystem::last_write_time(tie_b, base - std::chrono::hours(2));
  std::filesystem::last_write_time(newest, base - std::chrono::hours(1));
  // tie_b starts before tie_a with the same time, so an unstable sort could swap them. "gone" was
  // never created and has no time to read.
  Paths p = {dir / "gone", old_file, tie_b, tie_a, newest};
  sort_newest_first(p);
  EXPECT_EQ(p, (Paths{newest, tie_b, tie_a, old_file, dir / "gone"}));
}

}  // namespace
}  // namespace brevanto
