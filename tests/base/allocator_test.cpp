/*
 * Checks which of three malloc settings the program may choose and which the environment has
 * already decided. True means the choice is left to the program; a setting's own variable or a
 * complete entry in GLIBC_TUNABLES makes it false. The variables come from a map in each case, so
 * the real environment plays no part.
 */
#include "base/allocator.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace brevanto {
namespace {

TEST(AllocatorSettingsLeftToUs, LeavesEverySettingTheEnvironmentGivesToTheUser) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> env;
    bool arena_max, mmap_threshold, trim_threshold;
  };
  const Case cases[] = {
      {"nothing given", {}, true, true, true},
      {"arenas by their own variable", {{"MALLOC_ARENA_MAX", "2"}}, false, true, true},
      {"thresholds by their own variables",
       {{"MALLOC_MMAP_THRESHOLD_", "65536"}, {"MALLOC_TRIM_THRESHOLD_", "131072"}},
       true,
       false,
       false},
      {"tunables, among others",
       {{"GLIBC_TUNABLES", "glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=1048576:glibc.malloc.arena_max=1"}},
       false,
       true,
       false},
      {"a tunable that only begins with a name", {{"GLIBC_TUNABLES", "glibc.malloc.arena_max_x=1"}}, true, true, true},
      {"a name without a value", {{"GLIBC_TUNABLES", "glibc.malloc.mmap_threshold"}}, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Answers as getenv does, with null for a missing name; the pointer stays valid because the
    // map outlives the call.
    const auto s = allocator_settings_left_to_us([&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(s.arena_max, c.arena_max);
    EXPECT_EQ(s.mmap_threshold, c.mmap_threshold);
    EXPECT_EQ(s.trim_threshold, c.trim_threshold);
  }
}

}  // namespace
}  // namespace brevanto
