/*
 * Pins SHA-256 prefixes of known inputs, where the second argument counts digest bytes, not
 * characters: 16 bytes give 32 hex digits.
 */
#include "domain/digest.hpp"

#include <gtest/gtest.h>

namespace brevanto {
namespace {

TEST(Sha256HexPrefix, GivesTheDigestsFirstBytesInLowerCaseHex) {
  constexpr std::string_view abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(sha256_hex_prefix("abc", 32), abc);
  EXPECT_EQ(sha256_hex_prefix("abc", 16), abc.substr(0, 32));  // node ids
  EXPECT_EQ(sha256_hex_prefix("abc", 12), abc.substr(0, 24));  // rule ids
  // Empty input still has a digest, and four of its bytes give eight digits.
  EXPECT_EQ(sha256_hex_prefix("", 4), "e3b0c442");
}

}  // namespace
}  // namespace brevanto
