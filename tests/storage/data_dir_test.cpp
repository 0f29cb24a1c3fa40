/*
 * Checks where the application keeps its data. `choose_data_dir` decides from the values it is
 * given, while `portable_dir_for` looks for a flag file or folder on disk, so its test uses real
 * temporary folders.
 */
#include "storage/data_dir.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brevanto::storage {
namespace {

TEST(ChooseDataDir, TakesTheFirstSourceThatNamesAFolder) {
  struct Case {
    std::string_view name;
    DataDirInputs in;
    std::string expected;  // empty: the choice fails
  };
  // The inputs are the override, portable folder, XDG data home and home, in falling priority. The
  // first two are used as they are; the last two get the application folder added and count only
  // if absolute, so "rel/xdg" falls through to home.
  const Case cases[] = {
      {"override wins over everything", {"/o", "/portable", "/xdg", "/home/u"}, "/o"},
      {"portable folder beside the executable", {{}, "/portable", "/xdg", "/home/u"}, "/portable"},
      {"XDG data home", {{}, {}, "/xdg", "/home/u"}, "/xdg/com.brevanto.proxy"},
      {"relative XDG data home is ignored", {{}, {}, "rel/xdg", "/home/u"}, "/home/u/.local/share/com.brevanto.proxy"},
      {"home fallback", {{}, {}, {}, "/home/u"}, "/home/u/.local/share/com.brevanto.proxy"},
      {"nothing to go by", {{}, {}, {}, {}}, ""},
      {"relative home is no home", {{}, {}, {}, "home"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = choose_data_dir(c.in);
    if (c.expected.empty()) {
      EXPECT_FALSE(dir.has_value());
    } else {
      ASSERT_TRUE(dir.has_value()) << dir.error();
      EXPECT_EQ(dir->string(), c.expected);
    }
  }
}

TEST(PortableDirFor, CountsAFileOrAFolderNamedPortableFlag) {
  testing::TempDir as_file, as_folder, none;
  as_file.write("portable.flag", "");
  std::filesystem::create_directory(as_folder / "portable.flag");
  // The executable itself is never created: its path serves only to find the folder beside it.
  EXPECT_EQ(portable_dir_for(as_file / "brevanto"), as_file.path());
  EXPECT_EQ(portable_dir_for(as_folder / "brevanto"), as_folder.path());
  EXPECT_FALSE(portable_dir_for(none / "brevanto").has_value());
}

TEST(StorePathFor, LiesInTheDataFolder) {
  EXPECT_EQ(store_path_for("/d"), std::filesystem::path("/d/data/store.json"));
}

}  // namespace
}  // namespace brevanto::storage
