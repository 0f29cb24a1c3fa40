/*
 * Draws two controller secrets and checks that the first is 32 lower-case hex digits, room for 128
 * bits, and differs from the second.
 */
#include "runtime/controller_secret.hpp"

#include <gtest/gtest.h>

namespace brevanto::runtime {
namespace {

TEST(GenerateControllerSecret, GivesFreshLowerCaseHex) {
  auto a = generate_controller_secret();
  auto b = generate_controller_secret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace brevanto::runtime
