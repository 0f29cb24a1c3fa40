#include "storage/store_load.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

TEST(LoadStore, AMissingStoreStartsFromDefaultsAndAnUnreadableOneStopsStartUp) {
  testing::TempDir fresh, unreadable;
  EXPECT_TRUE(load_store(fresh.path()).has_value());
  EXPECT_FALSE(std::filesystem::exists(fresh / "data"));  // loading writes nothing

  std::filesystem::create_directories(unreadable / "data" / "store.json");  // a folder cannot be read as the file
  auto loaded = load_store(unreadable.path());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace brevanto::storage
