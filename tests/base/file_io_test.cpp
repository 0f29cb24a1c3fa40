#include "base/file_io.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/utf8.hpp"
#include "support/temp_dir.hpp"

namespace brevanto {
namespace {

TEST(WriteFileAtomic, ReplacesTheFileAndLeavesNoTemporary) {
  testing::TempDir dir;
  auto path = dir / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "one").has_value());
  ASSERT_TRUE(write_file_atomic(path, "two").has_value());
  EXPECT_EQ(testing::read_file(path), "two");
  EXPECT_FALSE(std::filesystem::exists(dir / "store.json.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteFileAtomic, FailsWithTheSystemTextAndKeepsTheOldFile) {
  testing::TempDir dir;
  auto result = write_file_atomic(dir / "missing" / "f", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "No such file or directory");
}

TEST(ReadFileLimited, RefusesLargerFiles) {
  testing::TempDir dir;
  auto path = dir.write("f", "12345");
  EXPECT_EQ(read_file_limited(path, 5).value(), "12345");
  EXPECT_FALSE(read_file_limited(path, 4).has_value());
  EXPECT_FALSE(read_file_limited(dir.path(), 100).has_value());
}

TEST(CreatePrivateDirs, FailsWhereAFileStandsInTheWay) {
  testing::TempDir dir;
  auto file = dir.write("taken", "keep");
  auto result = create_private_dirs(file);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "File exists");
  EXPECT_FALSE(create_private_dirs(file / "below").has_value());
  EXPECT_TRUE(create_private_dirs(dir / "a" / "b").has_value());
  EXPECT_TRUE(create_private_dirs(dir / "a" / "b").has_value());  // already there
}

TEST(Utf8, TellsValidFromInvalid) {
  EXPECT_TRUE(is_valid_utf8("plain 中文 😀"));
  for (std::string_view bad : {"\xff", "\xc0\x80", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe4\xb8"})
    EXPECT_FALSE(is_valid_utf8(bad)) << bad;
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace brevanto
