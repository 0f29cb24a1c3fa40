#include "base/huge_pages.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brevanto {
namespace {

std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return text;
}

TEST(PopulatePages, CopiesOfAnyLengthHoldTheTextAndPagesInUseKeepTheirBytes) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, k_populate_min_bytes - 1, k_populate_min_bytes,
                                 3 * k_populate_min_bytes + 4097}) {
    const std::string text = patterned(size);
    EXPECT_EQ(populated_copy(text), text) << size << " bytes";
  }
  // A range that starts and ends inside pages of a buffer already written:
  // the bytes around it and in it stay as they are.
  std::vector<char> buffer(4 * k_populate_min_bytes);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<char>(i % 251);
  populate_pages(buffer.data() + 123, buffer.size() - 4000);
  for (std::size_t i = 0; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], static_cast<char>(i % 251)) << "byte " << i;
}

}  // namespace
}  // namespace brevanto
